// The intent record of a rebuild, "ubnvpdj.dat": one line of text,
// "UBNVPDJ 1 ubnvpd.dat tempvpd.dat <bytes>\n".  The rebuild writes it (and
// has it synced) once "tempvpd.dat" holds the whole backup of "ubnvpd.dat",
// <bytes> long, and removes it once the new "ubnvpd.dat" is in place.  While
// it exists and "tempvpd.dat" has that size, "tempvpd.dat" is the backup;
// otherwise "tempvpd.dat" is only the scratch file of some rewrite.
#pragma once

#include <cstdint>

namespace xvpd {

// Writes the record for a backup of `backup_bytes` bytes.  A record that
// could not be written whole is removed again (as far as the file service
// lets it).  False with the file service's ret_code on failure.
bool write_intent_record(uint32_t backup_bytes, int32_t *ret_code);

// Removes the record.  False with the file service's ret_code on failure.
bool remove_intent_record(int32_t *ret_code);

enum class IntentState {
    None,        // no intent record
    Backup,      // a record that names a backup of `backup_bytes` bytes
    Invalid,     // what a rebuild left while it wrote the record, or a record
                 // that names no whole backup (a file of that name with
                 // other contents counts as None and is never touched)
    LookFailed   // the file service could not tell
};

struct IntentLook {
    IntentState state = IntentState::None;
    uint32_t backup_bytes = 0;
    int32_t ret_code = 0;
};

// The one reading of an intent record's text: Backup (with the size it
// names), Invalid (what a rebuild may leave while it writes the record, or a
// record of no use), or None (a text no rebuild wrote).
IntentState parse_intent_text(const char *text, uint32_t length, uint32_t *backup_bytes);
// No rebuild writes a longer record: a longer file of that name is None.
inline constexpr uint32_t kLongestIntentRecord = 64;

// The look for the intent record: one size query of "ubnvpdj.dat" when there
// is none; otherwise the record is read as well.
IntentLook look_for_intent_record();

// Before anything else works on the VPD files: when an intent record is left
// by an interrupted rebuild, either restores "ubnvpd.dat" from the backup
// (when "ubnvpd.dat" is absent, empty or not whole records), or removes the
// record (when "ubnvpd.dat" is whole, or the record describes no backup).
// `vpd_size`/`vpd_query_rc`/`vpd_query_ret` describe the size query of
// "ubnvpd.dat" that the caller has made; after a restore they describe the
// restored file.  Returns false when the call must stop (return_code 694,
// result 8, logged): the record could not be looked at, acted on or removed.
bool settle_intent_record(uint32_t *vpd_size, int32_t *vpd_query_rc, int32_t *vpd_query_ret);

// The same for a call that has not queried "ubnvpd.dat": its size is only
// queried when an intent record exists, and a failed query stops the call
// (694) while the record is there.
bool settle_intent_record_before_default();

}  // namespace xvpd
