#include "schema.h"

#include <cstdlib>

namespace vpdctl::fleet {
namespace {

// The key of the advisory lock under which two tools never build the
// schema at the same time ("VPDFLEET").
constexpr const char kMigrationLock[] = "SELECT pg_advisory_xact_lock(5642658756429908052)";

struct Migration {
    int version;
    const char *description;
    const char *sql;
};

// Step 1.  Texts of the store are kept as the store holds them (cut at
// their NUL); the raw fields as bytes.  A console's record and history rows
// are written only in the transaction that holds its fleet_console_state
// row; they carry no foreign key, whose check of every row would cost a
// first ship more than the rows' COPY itself.  The index of the part number
// holds the console too, so that "which consoles hold part X" reads the
// index alone.  Each console's rows are its own:
// row-level security lets a role named in fleet_console_roles write only
// the rows of its consoles, and the views read with the rights of the one
// who queries them.
constexpr const char kVersion1[] = R"sql(
CREATE TABLE fleet_console_state (
    console_id text PRIMARY KEY,
    machine_type text,
    model text,
    serial_number text,
    config bytea,
    profile bytea,
    history_created_us bigint,
    last_sequence bigint NOT NULL DEFAULT 0,
    history_last_us bigint NOT NULL DEFAULT 0,
    record_count integer NOT NULL DEFAULT 0,
    last_ship timestamptz,
    last_ship_role name
);
CREATE TABLE fleet_record_rows (
    console_id text NOT NULL,
    location text NOT NULL,
    occurrence integer NOT NULL,
    part_number text NOT NULL,
    field_39 bytea NOT NULL,
    field_52 text NOT NULL,
    field_65 text NOT NULL,
    ccin text NOT NULL,
    time_stamp text NOT NULL,
    machine_type text NOT NULL,
    model text NOT NULL,
    serial_number text NOT NULL,
    field_120 bytea NOT NULL,
    PRIMARY KEY (console_id, location, occurrence)
);
CREATE INDEX fleet_record_rows_part_number ON fleet_record_rows (upper(part_number)) INCLUDE (console_id, part_number);
CREATE INDEX fleet_record_rows_ccin ON fleet_record_rows (upper(ccin));
CREATE INDEX fleet_record_rows_serial_number ON fleet_record_rows (upper(serial_number));
CREATE TABLE fleet_history_rows (
    console_id text NOT NULL,
    history_created_us bigint NOT NULL,
    sequence bigint NOT NULL,
    time timestamptz NOT NULL,
    command text NOT NULL,
    command_code integer NOT NULL,
    file text NOT NULL,
    location text NOT NULL,
    kind text NOT NULL,
    records_changed integer NOT NULL,
    process text NOT NULL,
    pid integer NOT NULL,
    uid bigint NOT NULL,
    before_part_number text,
    before_serial_number text,
    after_part_number text,
    after_serial_number text,
    before bytea,
    after bytea,
    PRIMARY KEY (console_id, history_created_us, sequence)
);
CREATE INDEX fleet_history_rows_time ON fleet_history_rows (time);
CREATE INDEX fleet_history_rows_before_serial ON fleet_history_rows (upper(before_serial_number));
CREATE INDEX fleet_history_rows_after_serial ON fleet_history_rows (upper(after_serial_number));
CREATE TABLE fleet_console_roles (
    role_name name NOT NULL,
    console_id text NOT NULL,
    PRIMARY KEY (role_name, console_id)
);
ALTER TABLE fleet_console_state ENABLE ROW LEVEL SECURITY;
ALTER TABLE fleet_record_rows ENABLE ROW LEVEL SECURITY;
ALTER TABLE fleet_history_rows ENABLE ROW LEVEL SECURITY;
CREATE POLICY fleet_own_console ON fleet_console_state USING (EXISTS (
    SELECT 1 FROM fleet_console_roles r WHERE r.role_name = current_user AND r.console_id = fleet_console_state.console_id));
CREATE POLICY fleet_own_console ON fleet_record_rows USING (EXISTS (
    SELECT 1 FROM fleet_console_roles r WHERE r.role_name = current_user AND r.console_id = fleet_record_rows.console_id));
CREATE POLICY fleet_own_console ON fleet_history_rows USING (EXISTS (
    SELECT 1 FROM fleet_console_roles r WHERE r.role_name = current_user AND r.console_id = fleet_history_rows.console_id));
CREATE VIEW fleet_consoles WITH (security_invoker = true) AS
    SELECT console_id, machine_type, model, serial_number, last_ship, record_count,
           last_sequence, history_created_us
      FROM fleet_console_state;
CREATE VIEW fleet_records WITH (security_invoker = true) AS
    SELECT console_id, location, occurrence, part_number, ccin, machine_type, model, serial_number,
           time_stamp, field_39, field_52, field_65, field_120
      FROM fleet_record_rows;
CREATE VIEW fleet_history WITH (security_invoker = true) AS
    SELECT console_id, sequence, time, command, location, kind, file, records_changed, process, pid, uid,
           before_part_number, before_serial_number, after_part_number, after_serial_number, before, after,
           history_created_us
      FROM fleet_history_rows;
)sql";

constexpr Migration kMigrations[] = {
    {1, "consoles, records, history, their views and row-level security", kVersion1},
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion, "one migration for each version");

int applied_version(Session &session) {
    session.run("CREATE TABLE IF NOT EXISTS fleet_migrations (version integer PRIMARY KEY, description text NOT "
                "NULL, applied_at timestamptz NOT NULL DEFAULT now())");
    Result r = session.query("SELECT coalesce(max(version), 0) FROM fleet_migrations");
    return std::atoi(PQgetvalue(r.get(), 0, 0));
}

// Only the latest version is read here: when the schema is current no
// statement changes anything, so a role that may not create tables ships.
int current_version(Session &session) {
    Result r = session.query("SELECT to_regclass('fleet_migrations') IS NOT NULL");
    if (PQgetvalue(r.get(), 0, 0)[0] != 't') return -1;
    Result v = session.query("SELECT coalesce(max(version), 0) FROM fleet_migrations");
    return std::atoi(PQgetvalue(v.get(), 0, 0));
}

[[noreturn]] void refuse_newer(int found) {
    throw database_error(kExitNewerSchema,
                         "the database's fleet schema is version " + std::to_string(found) +
                             ", newer than this vpdctl knows (" + std::to_string(kSchemaVersion) +
                             "): ship with a vpdctl of that version or later; nothing was changed");
}

}  // namespace

void migrate(Session &session) {
    int found = current_version(session);
    if (found > kSchemaVersion) refuse_newer(found);
    if (found == kSchemaVersion) return;
    session.run("BEGIN");
    session.run(kMigrationLock);
    found = applied_version(session);
    if (found > kSchemaVersion) {
        session.roll_back();
        refuse_newer(found);
    }
    for (const Migration &m : kMigrations) {
        if (m.version <= found) continue;
        session.run(m.sql);
        session.query("INSERT INTO fleet_migrations (version, description) VALUES ($1, $2)",
                      std::vector<std::string>{std::to_string(m.version), m.description});
    }
    session.run("COMMIT");
}

}  // namespace vpdctl::fleet
