#include "ship.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "history_time.h"

namespace vpdctl::fleet {
namespace {

constexpr const char kRecordColumns[] =
    "console_id, location, occurrence, part_number, field_39, field_52, field_65, ccin, time_stamp, "
    "machine_type, model, serial_number, field_120";
constexpr const char kHistoryColumns[] =
    "console_id, history_created_us, sequence, time, command, command_code, file, location, kind, "
    "records_changed, process, pid, uid, before_part_number, before_serial_number, after_part_number, "
    "after_serial_number, before, after";

template <std::size_t N>
std::string raw_of(const unsigned char (&field)[N]) { return bytea_text(field, N); }

const std::string &vpd_file() {
    static const std::string name = xvpd_store_file_name(XVPD_FILE_VPD);
    return name;
}

// The state of the console's row, locked until the end of the ship.
struct ConsoleState {
    bool shipped_before = false;
    bool has_history = false;
    int64_t history_created_us = 0;
    uint64_t last_sequence = 0;
    int64_t history_last_us = 0;  // the time of the last entry shipped, a gap's too
    bool same_singles = false;    // configuration, profile and identity as stored
};

std::string singles_text(const std::optional<std::vector<uint8_t>> &bytes) {
    return bytes ? bytea_text(bytes->data(), bytes->size()) : std::string();
}

const char *null_if_none(const std::optional<std::vector<uint8_t>> &bytes, const std::string &text) {
    return bytes ? text.c_str() : nullptr;
}

struct Identity {
    std::string machine_type, model, serial_number;
};

Identity identity_of(const StoreSnapshot &s) {
    if (!s.config || s.config->size() < sizeof(XVPD_CONFIG_IMAGE)) return {};
    const auto *c = reinterpret_cast<const XVPD_CONFIG_IMAGE *>(s.config->data());
    return {field_text(c->machine_type), field_text(c->model), field_text(c->serial_number)};
}

ConsoleState lock_console(Session &db, const StoreSnapshot &s, const std::string &id) {
    db.query("INSERT INTO fleet_console_state (console_id) VALUES ($1) ON CONFLICT (console_id) DO NOTHING",
             std::vector<std::string>{id});
    const std::string config = singles_text(s.config), profile = singles_text(s.profile);
    const Identity who = identity_of(s);
    Result r = db.query("SELECT last_ship IS NOT NULL, history_created_us IS NOT NULL, coalesce(history_created_us, 0), "
                        "last_sequence, history_last_us, config IS NOT DISTINCT FROM $2::bytea AND profile IS NOT DISTINCT FROM "
                        "$3::bytea AND machine_type IS NOT DISTINCT FROM $4 AND model IS NOT DISTINCT FROM $5 AND "
                        "serial_number IS NOT DISTINCT FROM $6 FROM fleet_console_state WHERE console_id = $1 "
                        "FOR UPDATE",
                        std::vector<const char *>{id.c_str(), null_if_none(s.config, config), null_if_none(s.profile, profile),
                         who.machine_type.c_str(), who.model.c_str(), who.serial_number.c_str()});
    if (PQntuples(r.get()) != 1)
        throw database_error(kExitRefused, "the database gives this role no row of the console " + id +
                                               " (row-level security: is the role named for it in "
                                               "fleet_console_roles?)");
    auto flag = [&](int column) { return PQgetvalue(r.get(), 0, column)[0] == 't'; };
    return {flag(0), flag(1), std::strtoll(PQgetvalue(r.get(), 0, 2), nullptr, 10),
            std::strtoull(PQgetvalue(r.get(), 0, 3), nullptr, 10), std::strtoll(PQgetvalue(r.get(), 0, 4), nullptr, 10),
            flag(5)};
}

// The time of the history's last entry, a gap's too; 0 for none.
int64_t last_time(const StoreSnapshot &s) { return s.entries.empty() ? 0 : s.entries.back().time_us; }

// The sequence of the history's last entry (a gap has none), 0 for none.
uint64_t last_sequence(const StoreSnapshot &s) {
    uint64_t last = 0;
    for (const XVPD_HISTORY_ENTRY &e : s.entries) last = std::max(last, e.sequence);
    return last;
}

// Where the entries after the cursor begin in the history: after the
// cursor's own entry, or, when that entry is gone, from the first one on
// (the file's order is the order of the changes; a gap has no sequence).
std::size_t first_after(const StoreSnapshot &s, uint64_t cursor) {
    if (cursor == 0) return 0;
    for (std::size_t i = s.entries.size(); i-- > 0;)
        if (s.entries[i].sequence == cursor) return i + 1;
    return 0;
}

bool rewrites_every_record(const XVPD_HISTORY_ENTRY &e) {
    return e.kind == XVPD_HISTORY_REBUILD || e.kind == XVPD_HISTORY_GAP;
}

// The entries after the cursor tell every change since: the history is
// the one the cursor counts in, none of its entries since was dropped, and
// none is a gap (changes it could not record) or a rebuild.
bool entries_follow_cursor(const StoreSnapshot &s, const ConsoleState &state) {
    if (!s.has_history || !state.has_history || state.history_created_us != s.history.created_us) return false;
    uint64_t expected = state.last_sequence + 1;
    for (std::size_t i = first_after(s, state.last_sequence); i < s.entries.size(); ++i) {
        const XVPD_HISTORY_ENTRY &e = s.entries[i];
        // A gap the last ship met lies after the cursor's entry too.
        if (e.kind == XVPD_HISTORY_GAP && e.time_us <= state.history_last_us) continue;
        if (rewrites_every_record(e) || e.sequence != expected) return false;
        ++expected;
    }
    // A history whose last entry is before the cursor was replaced.
    return last_sequence(s) >= state.last_sequence;
}

// The locations of ubnvpd.dat whose records the entries after the cursor
// changed.
std::set<std::string> changed_locations(const StoreSnapshot &s, uint64_t cursor) {
    std::set<std::string> locations;
    for (std::size_t i = first_after(s, cursor); i < s.entries.size(); ++i) {
        const XVPD_HISTORY_ENTRY &e = s.entries[i];
        if (e.file != vpd_file() || (e.kind != XVPD_HISTORY_RECORD && e.kind != XVPD_HISTORY_DROPPED)) continue;
        locations.insert(field_text(e.location));
        for (auto [bytes, length] : {std::pair{e.before, e.before_length}, std::pair{e.after, e.after_length}})
            if (length >= sizeof(XVPD_VPD_RECORD::fru_loc))
                locations.insert(field_text(reinterpret_cast<const char *>(bytes), sizeof(XVPD_VPD_RECORD::fru_loc)));
    }
    return locations;
}

// The records' rows, the occurrence of a location counted in file order;
// only those of `only` when it is given.
void record_rows(CopyRows &rows, const StoreSnapshot &s, const std::string &id, const std::set<std::string> *only) {
    std::unordered_map<std::string, int> seen;
    seen.reserve(only != nullptr ? only->size() : s.records.size());
    for (const XVPD_VPD_RECORD &r : s.records) {
        const std::string location = field_text(r.fru_loc);
        if (only != nullptr && only->count(location) == 0) continue;
        const int occurrence = seen[location]++;
        rows.field(id);
        rows.field(location);
        rows.field(std::to_string(occurrence));
        rows.field(field_text(r.part_number));
        rows.field(raw_of(r.field_39));
        rows.field(field_text(r.field_52));
        rows.field(field_text(r.field_65));
        rows.field(field_text(r.ccin));
        rows.field(field_text(r.time_stamp));
        rows.field(field_text(r.machine_type));
        rows.field(field_text(r.model));
        rows.field(field_text(r.serial_number));
        rows.field(raw_of(r.field_120));
        rows.end_row();
    }
}

const char *entry_kind_text(uint32_t kind) {
    switch (kind) {
    case XVPD_HISTORY_RECORD: return "record";
    case XVPD_HISTORY_REBUILD: return "rebuild";
    case XVPD_HISTORY_DROPPED: return "dropped";
    case XVPD_HISTORY_CONFIG: return "config";
    case XVPD_HISTORY_PROFILE: return "profile";
    case XVPD_HISTORY_GAP: return "gap";
    default: return "unknown";
    }
}

// A VPD record's part number and serial number carried by an entry.
void record_fields(CopyRows &rows, const XVPD_HISTORY_ENTRY &e, const uint8_t *bytes, uint16_t length) {
    const bool vpd = (e.kind == XVPD_HISTORY_RECORD || e.kind == XVPD_HISTORY_DROPPED) &&
                     length >= sizeof(XVPD_VPD_RECORD) - sizeof(XVPD_VPD_RECORD::line_end);
    if (!vpd) {
        rows.null();
        rows.null();
        return;
    }
    const auto *r = reinterpret_cast<const XVPD_VPD_RECORD *>(bytes);
    rows.field(field_text(r->part_number));
    rows.field(field_text(r->serial_number));
}

void record_bytes(CopyRows &rows, const uint8_t *bytes, uint16_t length) {
    if (length == 0) rows.null();
    else rows.field(bytea_text(bytes, length));
}

// The entries after the cursor `after`; a gap, which has no sequence and
// no record, is not shipped (the ship that meets one compares instead).
CopyRows history_rows(const StoreSnapshot &s, const std::string &id, uint64_t after) {
    CopyRows rows;
    for (std::size_t i = first_after(s, after); i < s.entries.size(); ++i) {
        const XVPD_HISTORY_ENTRY &e = s.entries[i];
        if (e.kind == XVPD_HISTORY_GAP || e.sequence <= after) continue;
        rows.field(id);
        rows.field(std::to_string(s.history.created_us));
        rows.field(std::to_string(e.sequence));
        rows.field(history_time_text(e.time_us));  // ISO 8601, as timestamptz reads it
        rows.field(field_text(e.command_name));
        rows.field(std::to_string(e.command));
        rows.field(field_text(e.file));
        rows.field(field_text(e.location));
        rows.field(entry_kind_text(e.kind));
        rows.field(std::to_string(e.records_changed));
        rows.field(field_text(e.process));
        rows.field(std::to_string(e.pid));
        rows.field(std::to_string(e.uid));
        record_fields(rows, e, e.before, e.before_length);
        record_fields(rows, e, e.after, e.after_length);
        record_bytes(rows, e.before, e.before_length);
        record_bytes(rows, e.after, e.after_length);
        rows.end_row();
    }
    return rows;
}

uint64_t affected(const Result &r) { return std::strtoull(PQcmdTuples(r.get()), nullptr, 10); }

// A table of the transaction's own, shaped as `like`, dropped at its end.
void scratch_table(Session &db, const char *name, const char *like) {
    db.run((std::string("CREATE TEMPORARY TABLE IF NOT EXISTS ") + name + " (LIKE " + like +
            ") ON COMMIT DROP").c_str());
    db.run((std::string("TRUNCATE ") + name).c_str());
}

// Row-level security applies to this role: COPY cannot write such a table,
// so the rows go by COPY into a table of the transaction and on from there.
bool under_row_security(Session &db) {
    Result r = db.query("SELECT row_security_active('fleet_record_rows')");
    return PQgetvalue(r.get(), 0, 0)[0] == 't';
}

// The records' rows (those of `only`, when given) sent by COPY as they are
// made; their number.
uint64_t add_records(Session &db, const StoreSnapshot &s, const std::string &id, const std::set<std::string> *only,
                     bool through_scratch) {
    auto fill = [&](CopyRows &rows) { record_rows(rows, s, id, only); };
    if (!through_scratch)
        return db.copy_stream((std::string("COPY fleet_record_rows (") + kRecordColumns + ") FROM STDIN").c_str(),
                              fill);
    scratch_table(db, "fleet_ship_records", "fleet_record_rows");
    db.copy_stream((std::string("COPY fleet_ship_records (") + kRecordColumns + ") FROM STDIN").c_str(), fill);
    return affected(db.query("INSERT INTO fleet_record_rows SELECT * FROM fleet_ship_records"));
}

// Entries already held (a history shipped before under another cursor) are
// kept as they are.
uint64_t add_entries(Session &db, const CopyRows &rows, bool through_scratch) {
    if (rows.count() == 0) return 0;
    if (!through_scratch) {
        db.copy_in((std::string("COPY fleet_history_rows (") + kHistoryColumns + ") FROM STDIN").c_str(), rows);
        return rows.count();
    }
    scratch_table(db, "fleet_ship_entries", "fleet_history_rows");
    db.copy_in((std::string("COPY fleet_ship_entries (") + kHistoryColumns + ") FROM STDIN").c_str(), rows);
    return affected(db.query("INSERT INTO fleet_history_rows SELECT * FROM fleet_ship_entries ON CONFLICT DO NOTHING"));
}

// A text[] literal of the locations, given as a parameter.
std::string array_text(const std::set<std::string> &items) {
    std::string text = "{";
    for (const std::string &item : items) {
        if (text.size() > 1) text += ',';
        text += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

void ship_locations(Session &db, const StoreSnapshot &s, const std::string &id, const std::set<std::string> &locations,
                    bool rls, ShipOutcome &out) {
    if (locations.empty()) return;
    out.rows_removed = affected(db.query("DELETE FROM fleet_record_rows WHERE console_id = $1 AND location = ANY($2::text[])",
                                         std::vector<std::string>{id, array_text(locations)}));
    out.rows_written = add_records(db, s, id, &locations, rls);
}

// The console's rows made the store's: those that differ or are gone are
// removed, those the console lacks added.
void ship_by_compare(Session &db, const StoreSnapshot &s, const std::string &id, ShipOutcome &out) {
    scratch_table(db, "fleet_ship_records", "fleet_record_rows");
    db.copy_stream((std::string("COPY fleet_ship_records (") + kRecordColumns + ") FROM STDIN").c_str(),
                   [&](CopyRows &rows) { record_rows(rows, s, id, nullptr); });
    const std::vector<std::string> console{id};
    out.rows_removed = affected(db.query(
        "DELETE FROM fleet_record_rows t WHERE t.console_id = $1 AND (t.location, t.occurrence) IN ("
        "SELECT location, occurrence FROM (SELECT * FROM fleet_record_rows WHERE console_id = $1 "
        "EXCEPT SELECT * FROM fleet_ship_records) gone)",
        console));
    out.rows_written = affected(db.query("INSERT INTO fleet_record_rows SELECT * FROM fleet_ship_records "
                                         "EXCEPT SELECT * FROM fleet_record_rows WHERE console_id = $1",
                                         console));
}

void record_cursor(Session &db, const StoreSnapshot &s, const std::string &id, const ShipOutcome &out) {
    const std::string config = singles_text(s.config), profile = singles_text(s.profile);
    const std::string created = std::to_string(s.history.created_us), records = std::to_string(out.records),
                      sequence = std::to_string(out.last_sequence), last_us = std::to_string(last_time(s));
    const Identity who = identity_of(s);
    db.query("UPDATE fleet_console_state SET machine_type = $2, model = $3, serial_number = $4, config = $5, "
             "profile = $6, history_created_us = $7, last_sequence = $8, record_count = $9, last_ship = now(), "
             "last_ship_role = current_user, history_last_us = $10 WHERE console_id = $1",
             std::vector<const char *>{id.c_str(), who.machine_type.c_str(), who.model.c_str(), who.serial_number.c_str(),
              null_if_none(s.config, config), null_if_none(s.profile, profile),
              s.has_history ? created.c_str() : nullptr, sequence.c_str(), records.c_str(), last_us.c_str()});
}

}  // namespace

const char *mode_name(ShipMode mode) {
    switch (mode) {
    case ShipMode::First: return "first";
    case ShipMode::History: return "history";
    case ShipMode::Compare: return "compare";
    }
    return "?";
}

std::string console_of(const StoreSnapshot &snapshot) {
    const Identity who = identity_of(snapshot);
    if (who.machine_type.empty() && who.model.empty() && who.serial_number.empty()) return "";
    return who.machine_type + "-" + who.model + "-" + who.serial_number;
}

ShipOutcome ship(Session &db, const StoreSnapshot &s, const std::string &id) {
    ShipOutcome out;
    out.console_id = id;
    out.records = s.records.size();
    out.last_sequence = s.has_history ? last_sequence(s) : 0;
    db.run("BEGIN");
    const ConsoleState state = lock_console(db, s, id);
    const bool rls = under_row_security(db);
    uint64_t entries_after = 0;
    if (!state.shipped_before) {
        out.mode = ShipMode::First;
        out.rows_written = add_records(db, s, id, nullptr, rls);
    } else if (entries_follow_cursor(s, state)) {
        out.mode = ShipMode::History;
        entries_after = state.last_sequence;
        ship_locations(db, s, id, changed_locations(s, state.last_sequence), rls, out);
    } else {
        out.mode = ShipMode::Compare;
        if (s.has_history && state.has_history && state.history_created_us == s.history.created_us)
            entries_after = state.last_sequence;
        ship_by_compare(db, s, id, out);
    }
    out.entries_sent = add_entries(db, history_rows(s, id, entries_after), rls || out.mode == ShipMode::Compare);
    const bool same_cursor = s.has_history == state.has_history && out.last_sequence == state.last_sequence &&
                             last_time(s) == state.history_last_us &&
                             (!s.has_history || s.history.created_us == state.history_created_us);
    out.changed = !state.shipped_before || out.rows_written != 0 || out.rows_removed != 0 ||
                  out.entries_sent != 0 || !state.same_singles || !same_cursor;
    if (!out.changed) {
        db.run("ROLLBACK");
        return out;
    }
    record_cursor(db, s, id, out);
    db.run("COMMIT");
    return out;
}

}  // namespace vpdctl::fleet
