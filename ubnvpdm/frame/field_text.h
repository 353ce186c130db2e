// Text fields of the records and of the interface record: NUL-terminated
// within a fixed width, where a stored or caller-supplied field may also fill
// its width without any NUL.  Nothing here reads or writes past a width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xvpd {

// Length of the text in a field: up to its first NUL, at most `width`.
std::size_t field_length(const char *field, std::size_t width);

// strncpy within the fields: copies the source text (cut at src_width and at
// dst_width) and fills the rest of the destination with NULs.  When the text
// fills dst_width no NUL follows it, as with strncpy.
void copy_field(char *dst, std::size_t dst_width, const char *src,
                std::size_t src_width);

// strcpy within the fields: copies the source text and one NUL, leaving the
// bytes after that NUL as they were.  A text cut at dst_width has no NUL.
void copy_text(char *dst, std::size_t dst_width, const char *src,
               std::size_t src_width);

// The upper case of an ASCII letter; every other byte is itself, whatever
// the process's locale.
inline char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Texts equal, with or without regard to letter case (ASCII letters).
bool text_equal(const char *a, std::size_t a_width, const char *b,
                std::size_t b_width);
bool text_equal_nocase(const char *a, std::size_t a_width, const char *b,
                       std::size_t b_width);

// A text looked for in the fields of many records: its length is found
// once, and since the texts of one file mostly share their beginning, the
// byte before its end is compared first.  Case respected.
struct TextKey {
    const char *text;
    std::size_t length;
};
TextKey text_key(const char *field, std::size_t width);
// The field's text (within `width`) equals the key's.
bool equals_key(const char *field, std::size_t width, const TextKey &key);

// The needle's text occurs in the haystack's text (case respected).  An empty
// needle occurs everywhere.
bool text_contains(const char *haystack, std::size_t haystack_width,
                   const char *needle, std::size_t needle_width);

// Sets to NUL every byte from the first NUL or blank among the first `width`
// bytes up to byte `width` (the location normalisation).
void cut_at_blank(char *field, std::size_t width);

// copy_text between two fields of the same width.
template <std::size_t N>
void copy_text(char (&dst)[N], const char (&src)[N]) { copy_text(dst, N, src, N); }

// Convenience for array members: the width is the array's size.
template <std::size_t N>
std::size_t length_of(const char (&field)[N]) { return field_length(field, N); }

// A NUL-terminated copy of a field, for trace lines: a field that fills its
// width without a NUL is shown whole and never read past.
template <std::size_t N>
struct FieldCopy {
    char text[N + 1];
    explicit FieldCopy(const char *field) {
        std::size_t n = field_length(field, N);
        for (std::size_t i = 0; i < n; ++i) text[i] = field[i];
        text[n] = '\0';
    }
    const char *c_str() const { return text; }
};

template <std::size_t N>
FieldCopy<N> shown(const char (&field)[N]) { return FieldCopy<N>(field); }

// The first n bytes of a field are all blanks (0x20); a NUL among them makes
// the field not blank.  The blank test of the alter commands.
bool is_blank(const char *field, std::size_t n);

// The field holds no value: it is empty or begins with a blank.  A location,
// part number, CCIN, machine type, model or serial number that the caller
// left out of a new record, and a field the rebuild fills in.
inline bool is_unset(const char *field) { return field[0] == '\0' || field[0] == ' '; }

}  // namespace xvpd
