/*
 * Copies, compares and searches texts in fixed-width fields that may lack a NUL. The copies, the
 * substring search and text_key measure their texts through field_length, while the two
 * position-by-position comparisons supply a NUL past each width instead. For repeated lookups,
 * text_key measures the wanted text once and equals_key tests each field against it.
 */
#include "field_text.h"

#include <cstring>

namespace xvpd {

std::size_t field_length(const char *field, std::size_t width) {
    const void *nul = std::memchr(field, '\0', width);
    return nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - field)
               : width;
}

void copy_field(char *dst, std::size_t dst_width, const char *src,
                std::size_t src_width) {
    std::size_t n = field_length(src, src_width);
    if (n > dst_width) n = dst_width;
    std::memmove(dst, src, n);
    std::memset(dst + n, 0, dst_width - n);
}

void copy_text(char *dst, std::size_t dst_width, const char *src,
               std::size_t src_width) {
    std::size_t n = field_length(src, src_width);
    if (n > dst_width) n = dst_width;
    std::memmove(dst, src, n);
    if (n < dst_width) dst[n] = '\0';
}

bool text_equal(const char *a, std::size_t a_width, const char *b,
                std::size_t b_width) {
    // Position by position up to the end of both texts: most texts differ in
    // their first bytes.
    for (std::size_t i = 0;; ++i) {
        // Past its width a text reads as NUL, so "ABC" filling 3 bytes equals "ABC" with a NUL in
        // 5, and the loop ends at the larger width at the latest.
        char ca = i < a_width ? a[i] : '\0';
        char cb = i < b_width ? b[i] : '\0';
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}

bool text_equal_nocase(const char *a, std::size_t a_width, const char *b,
                       std::size_t b_width) {
    for (std::size_t i = 0;; ++i) {
        char ca = i < a_width ? a[i] : '\0';
        char cb = i < b_width ? b[i] : '\0';
        if (ca != cb && ascii_upper(ca) != ascii_upper(cb)) return false;
        if (ca == '\0') return true;  // then cb is a NUL too
    }
}

TextKey text_key(const char *field, std::size_t width) {
    // The key borrows the field's bytes, which must outlive it unchanged.
    return TextKey{field, field_length(field, width)};
}

bool equals_key(const char *field, std::size_t width, const TextKey &key) {
    std::size_t n = key.length;
    // A key as long as the width needs no NUL after it; a shorter one does, so key "U1" does not
    // match "U12".
    if (n > width || (n < width && field[n] != '\0')) return false;
    // Must come before the n - 1 below, which would wrap for an empty key.
    if (n == 0) return true;
    return field[n - 1] == key.text[n - 1] && std::memcmp(field, key.text, n - 1) == 0;
}

bool text_contains(const char *haystack, std::size_t haystack_width,
                   const char *needle, std::size_t needle_width) {
    std::size_t h = field_length(haystack, haystack_width);
    std::size_t n = field_length(needle, needle_width);
    if (n == 0) return true;
    // Adding n to i, not subtracting it from h, keeps a longer needle from wrapping the unsigned
    // bound.
    for (std::size_t i = 0; i + n <= h; ++i) {
        if (std::memcmp(haystack + i, needle, n) == 0) return true;
    }
    return false;
}

void cut_at_blank(char *field, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        if (field[i] == '\0' || field[i] == ' ') {
            std::memset(field + i, 0, width - i);
            return;
        }
    }
}

bool is_blank(const char *field, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (field[i] != ' ') return false;
    }
    return true;
}

}  // namespace xvpd
