/*
 * Keeps a copy of the store's records in an SQLite database and runs lookups, scans and changes on
 * it. The constructor opens the database, fills it in one transaction and then sets the sync mode.
 * Each operation takes its statement from a cache indexed by the enum, binds its parameters and
 * steps it. Changes finish in run_change, while reads copy their rows out before the reset. Values
 * are bound without copying, so the caller's memory must stay valid until the step is done.
 */
#include "sqlite_twin.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

// NOCASE on a column makes `=` and `<>` ignore ASCII case, and the location index inherits it, so
// it can serve those comparisons. `seq` is an INTEGER PRIMARY KEY and thus the row id itself,
// which gives file order without another index.
constexpr const char *kSchema =
    "CREATE TABLE vpd(seq INTEGER PRIMARY KEY, fru_loc TEXT NOT NULL COLLATE NOCASE,"
    " part_number TEXT COLLATE NOCASE, field_39 BLOB, field_52 TEXT, field_65 TEXT,"
    " ccin TEXT COLLATE NOCASE, time_stamp TEXT, machine_type TEXT, model TEXT,"
    " serial_number TEXT, field_120 BLOB);"
    "CREATE INDEX vpd_location ON vpd(fru_loc);"
    "CREATE TABLE config(id INTEGER PRIMARY KEY, record BLOB NOT NULL);"
    "CREATE TABLE profile(id INTEGER PRIMARY KEY, record BLOB NOT NULL);";

// The order here is a contract: bind_record and row_into address these eleven columns by position,
// so a change must be made in all three places.
constexpr const char *kColumns =
    "fru_loc, part_number, field_39, field_52, field_65, ccin, time_stamp,"
    " machine_type, model, serial_number, field_120";

// The values index the statement cache, so kStatements must stay last: it sets the size of that
// cache.
enum Statement {
    kLookup,
    kScanAll,
    kScanCcin,
    kReadConfig,
    kReadProfile,
    kUpdatePart,
    kInsert,
    kRemove,
    kReplace,
    kUpdateCommon,
    kStatements
};

std::string statement_text(int which) {
    const std::string columns = kColumns;
    switch (which) {
    case kLookup:
        // Several rows may share a location; the order and limit pick the one earliest in the
        // file.
        return "SELECT " + columns + " FROM vpd WHERE fru_loc = ?1 AND part_number <> 'DELETED'"
               " ORDER BY seq LIMIT 1";
    case kScanAll: return "SELECT " + columns + " FROM vpd ORDER BY seq";
    case kScanCcin: return "SELECT " + columns + " FROM vpd WHERE ccin = ?1 ORDER BY seq";
    case kReadConfig: return "SELECT record FROM config WHERE id = 1";
    case kReadProfile: return "SELECT record FROM profile WHERE id = 1";
    case kUpdatePart: return "UPDATE vpd SET part_number = ?2, time_stamp = ?3 WHERE fru_loc = ?1";
    case kInsert: return "INSERT INTO vpd(seq, " + columns + ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
    case kRemove: return "DELETE FROM vpd WHERE fru_loc = ?1";
    // Unlike the `=` lookups, instr and replace match case exactly. The WHERE clause keeps rows
    // without a match out of the change count. With "P1" and "P2", "U0.1-P1-C00007" becomes
    // "U0.1-P2-C00007".
    case kReplace: return "UPDATE vpd SET fru_loc = replace(fru_loc, ?1, ?2) WHERE instr(fru_loc, ?1) > 0";
    case kUpdateCommon:
        return "UPDATE vpd SET time_stamp = ?1, machine_type = ?2, model = ?3, serial_number = ?4";
    default: return "";
    }
}

// A field filled to its full width has no terminating zero, so strnlen stops at the width.
// SQLITE_STATIC means SQLite keeps the pointer and takes no copy.
void bind_field(sqlite3_stmt *st, int at, const char *field, std::size_t width) {
    sqlite3_bind_text(st, at, field, static_cast<int>(strnlen(field, width)), SQLITE_STATIC);
}

// Binds the full width, since raw bytes may contain zeros at which a text length would stop.
void bind_raw(sqlite3_stmt *st, int at, const void *field, std::size_t width) {
    sqlite3_bind_blob(st, at, field, static_cast<int>(width), SQLITE_STATIC);
}

// Binds the record's fields from parameter `first` on, in column order.
void bind_record(sqlite3_stmt *st, int first, const XVPD_VPD_RECORD &r) {
    bind_field(st, first, r.fru_loc, sizeof r.fru_loc);
    bind_field(st, first + 1, r.part_number, sizeof r.part_number);
    bind_raw(st, first + 2, r.field_39, sizeof r.field_39);
    bind_field(st, first + 3, r.field_52, sizeof r.field_52);
    bind_field(st, first + 4, r.field_65, sizeof r.field_65);
    bind_field(st, first + 5, r.ccin, sizeof r.ccin);
    bind_field(st, first + 6, r.time_stamp, sizeof r.time_stamp);
    bind_field(st, first + 7, r.machine_type, sizeof r.machine_type);
    bind_field(st, first + 8, r.model, sizeof r.model);
    bind_field(st, first + 9, r.serial_number, sizeof r.serial_number);
    bind_raw(st, first + 10, r.field_120, sizeof r.field_120);
}

// Zeroes the field first, so a shorter value is padded and a NULL column leaves all zeros. A value
// longer than the field is cut at its width, and one that fills it gets no terminator.
void column_into(sqlite3_stmt *st, int at, void *field, std::size_t width) {
    std::memset(field, 0, width);
    const void *bytes = sqlite3_column_blob(st, at);
    // Asked for after the blob pointer, because fetching the blob may convert the value and the
    // length must describe the result.
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, at));
    if (bytes != nullptr) std::memcpy(field, bytes, n < width ? n : width);
}

void row_into(sqlite3_stmt *st, XVPD_VPD_RECORD &r) {
    column_into(st, 0, r.fru_loc, sizeof r.fru_loc);
    column_into(st, 1, r.part_number, sizeof r.part_number);
    column_into(st, 2, r.field_39, sizeof r.field_39);
    column_into(st, 3, r.field_52, sizeof r.field_52);
    column_into(st, 4, r.field_65, sizeof r.field_65);
    column_into(st, 5, r.ccin, sizeof r.ccin);
    column_into(st, 6, r.time_stamp, sizeof r.time_stamp);
    column_into(st, 7, r.machine_type, sizeof r.machine_type);
    column_into(st, 8, r.model, sizeof r.model);
    column_into(st, 9, r.serial_number, sizeof r.serial_number);
    column_into(st, 10, r.field_120, sizeof r.field_120);
    // The line end is not a column of the table, so it is put back here to complete the record.
    r.line_end[0] = 0x0D;
    r.line_end[1] = 0x0A;
}

long collect_rows(sqlite3_stmt *st, std::vector<XVPD_VPD_RECORD> &out) {
    out.clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        row_into(st, out.emplace_back());
    }
    // The reset comes before the result is judged, so the cached statement can run again even
    // after a failure. In that case `out` may still hold the rows read so far.
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? static_cast<long>(out.size()) : -1;
}

bool read_blob(sqlite3_stmt *st, void *out, std::size_t width) {
    // The stored length must match exactly; a missing row, an error or another length gives false
    // and leaves `out` untouched.
    bool ok = sqlite3_step(st) == SQLITE_ROW && static_cast<std::size_t>(sqlite3_column_bytes(st, 0)) == width;
    if (ok) column_into(st, 0, out, width);
    sqlite3_reset(st);
    return ok;
}

}  // namespace

const char *sqlite_version() { return sqlite3_libversion(); }

SqliteTwin::SqliteTwin(const Store &store) : statements_(kStatements, nullptr) {
    if (sqlite3_open(store.path("twin.sqlite").c_str(), &db_) != SQLITE_OK)
        throw std::runtime_error("cannot open the SQLite database");
    load(store);
    // Set after the load has committed, because SQLite does not change this setting inside a
    // transaction. The load itself runs with the connection's default.
    const char *sync = store.sync() ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF";
    if (sqlite3_exec(db_, sync, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db_));
}

SqliteTwin::~SqliteTwin() {
    // Statements go before the connection, since sqlite3_close refuses while any remain. Slots
    // that were not used are null, which finalize ignores.
    for (sqlite3_stmt *st : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
}

// Creates the tables, then inserts everything between one BEGIN and COMMIT, which spares a commit
// per row. `ok` carries the first failure past the remaining steps to the throw at the end. Row
// `i` gets seq `i`, so numbering starts at 0.
void SqliteTwin::load(const Store &store) {
    bool ok = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (uint32_t i = 0; ok && i < store.records(); ++i) ok = insert(*record_at(store.original(), i), i) == 1;
    std::vector<uint8_t> config = config_record();
    std::vector<uint8_t> profile = profile_record();
    sqlite3_stmt *st = nullptr;
    ok = ok && sqlite3_prepare_v2(db_, "INSERT INTO config VALUES(1, ?1)", -1, &st, nullptr) == SQLITE_OK;
    if (ok) bind_raw(st, 1, config.data(), config.size());
    ok = ok && run_change(st) == 1;
    // Also reached when preparing failed or was skipped; `st` is then null and this does nothing.
    sqlite3_finalize(st);
    st = nullptr;
    ok = ok && sqlite3_prepare_v2(db_, "INSERT INTO profile VALUES(1, ?1)", -1, &st, nullptr) == SQLITE_OK;
    if (ok) bind_raw(st, 1, profile.data(), profile.size());
    ok = ok && run_change(st) == 1;
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) throw std::runtime_error(sqlite3_errmsg(db_));
}

sqlite3_stmt *SqliteTwin::statement(int which) {
    // A reference to the slot, so the prepare call below fills the cache directly. Preparing on
    // first use also lets load() create the tables before its first insert is compiled.
    sqlite3_stmt *&st = statements_[static_cast<std::size_t>(which)];
    if (st == nullptr) {
        std::string sql = statement_text(which);
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return st;
}

// Keeps the step's result before the reset. Clearing the bindings drops pointers into the caller's
// memory and returns every parameter to NULL, which insert() relies on. A statement that matches
// no row returns 0, not -1.
long SqliteTwin::run_change(sqlite3_stmt *st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE ? sqlite3_changes(db_) : -1;
}

bool SqliteTwin::lookup(const std::string &location, XVPD_STRUCT &out) {
    sqlite3_stmt *st = statement(kLookup);
    sqlite3_bind_text(st, 1, location.c_str(), static_cast<int>(location.size()), SQLITE_STATIC);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    // The row must be copied out before the reset below, which ends the life of its column data.
    // No row and a failed step both return false, with `out` unchanged.
    if (found) {
        XVPD_VPD_RECORD r;
        row_into(st, r);
        record_to_images(r, out.out_vpd1, out.out_vpd2);
    }
    sqlite3_reset(st);
    return found;
}

long SqliteTwin::scan_all(std::vector<XVPD_VPD_RECORD> &out) { return collect_rows(statement(kScanAll), out); }

long SqliteTwin::scan_ccin(const char *ccin, std::vector<XVPD_VPD_RECORD> &out) {
    sqlite3_stmt *st = statement(kScanCcin);
    sqlite3_bind_text(st, 1, ccin, -1, SQLITE_STATIC);
    return collect_rows(st, out);
}

bool SqliteTwin::read_config(XVPD_CONFIG_IMAGE &out) {
    // The stored record is longer than the image, so it is read whole to pass the length check and
    // then its front part is copied.
    uint8_t record[kConfigSize];
    bool ok = read_blob(statement(kReadConfig), record, sizeof record);
    if (ok) std::memcpy(&out, record, sizeof out);
    return ok;
}

bool SqliteTwin::read_profile(XVPD_PROFILE_IMAGE &out) { return read_blob(statement(kReadProfile), &out, sizeof out); }

long SqliteTwin::update_part_number(const std::string &location, const char *part_number, const char *time_stamp) {
    sqlite3_stmt *st = statement(kUpdatePart);
    sqlite3_bind_text(st, 1, location.c_str(), static_cast<int>(location.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, part_number, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, time_stamp, -1, SQLITE_STATIC);
    return run_change(st);
}

long SqliteTwin::insert(const XVPD_VPD_RECORD &record, long seq) {
    sqlite3_stmt *st = statement(kInsert);
    // For a negative seq, parameter 1 stays NULL and SQLite assigns the largest seq plus one:
    // after rows 0 to 99 the next is 100.
    if (seq >= 0) sqlite3_bind_int64(st, 1, seq);
    bind_record(st, 2, record);
    return run_change(st);
}

long SqliteTwin::remove(const std::string &location) {
    sqlite3_stmt *st = statement(kRemove);
    sqlite3_bind_text(st, 1, location.c_str(), static_cast<int>(location.size()), SQLITE_STATIC);
    return run_change(st);
}

long SqliteTwin::replace_location(const std::string &from, const std::string &to) {
    sqlite3_stmt *st = statement(kReplace);
    sqlite3_bind_text(st, 1, from.c_str(), static_cast<int>(from.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, to.c_str(), static_cast<int>(to.size()), SQLITE_STATIC);
    return run_change(st);
}

long SqliteTwin::update_common(const char *time_stamp, const char *machine_type, const char *model,
                               const char *serial) {
    sqlite3_stmt *st = statement(kUpdateCommon);
    sqlite3_bind_text(st, 1, time_stamp, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, machine_type, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, model, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, serial, -1, SQLITE_STATIC);
    return run_change(st);
}

}  // namespace bench
