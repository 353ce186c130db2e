// vpdctl ship against a real PostgreSQL server: the first ship, the rows
// and history it leaves, a change shipped again, idempotence, a ship
// killed or cut off in its transaction, and every failure with its exit.
#include <signal.h>

#include <functional>

#include "fleet_fixture.h"

namespace {

constexpr const char kConsole[] = "9117-570-10ABCDE";

std::string store_bytes(const fs::path &dir) {
    std::string all;
    for (const char *name : {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat", "ubnvpdh.dat"}) {
        std::ifstream in(dir / name, std::ios::binary);
        all += std::string(name) + ":" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return all;
}

TEST_F(FleetTest, ShipsTheStoreThenOnlyItsChangesAndNothingTwice) {
    enable_history();
    const std::string before = store_bytes(dir());
    nlohmann::json first = ship_json();
    EXPECT_EQ(first["mode"], "first");
    EXPECT_EQ(first["console_id"], kConsole);
    EXPECT_EQ(first["rows_written"], 4);
    EXPECT_EQ(store_bytes(dir()), before) << "a ship changed the store";
    for (const auto &file : fs::recursive_directory_iterator(dir())) {
        std::ifstream in(file.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(bytes.find(server_->admin_password()), std::string::npos) << file.path() << " holds the password";
    }
    EXPECT_EQ(value("SELECT string_agg(location || '=' || part_number || '/' || ccin || '/' || serial_number || '/' "
                    "|| encode(field_120, 'hex'), ' ' ORDER BY location) FROM fleet_records"),
              "U0.1-P1=09P5678/28D7/10ABCDE/00000000000000 U0.1-P1-C1=12R3456/28E5/10ABCDE/00000000000000 "
              "U0.1-P1-C2=12R3456/28E5/10ABCDE/00000000000000 U0.1-P1-M1=44V7890/31A2/10ABCDE/00000000000000");
    EXPECT_EQ(value("SELECT console_id || ' ' || record_count || ' ' || (last_ship IS NOT NULL) FROM fleet_consoles"),
              std::string(kConsole) + " 4 true");
    EXPECT_EQ(value("SELECT max(version) FROM fleet_migrations"), "1");

    set_record("U0.1-P1-C3", "77Q1234");
    set_record("U0.1-P1-C1", "88R0001");
    nlohmann::json second = ship_json();
    EXPECT_EQ(second["mode"], "history");
    EXPECT_EQ(second["rows_written"], 2);
    EXPECT_EQ(second["rows_removed"], 1);
    EXPECT_EQ(second["history_entries"], 2);
    EXPECT_EQ(second["last_sequence"], 2);
    EXPECT_EQ(value("SELECT string_agg(location || '=' || part_number, ' ' ORDER BY location) FROM fleet_records "
                    "WHERE location LIKE 'U0.1-P1-C_'"),
              "U0.1-P1-C1=88R0001 U0.1-P1-C2=12R3456 U0.1-P1-C3=77Q1234");
    EXPECT_EQ(value("SELECT string_agg(sequence || ' ' || command || ' ' || location || ' ' || kind || ' ' || "
                    "coalesce(before_part_number, '-') || '>' || after_part_number, ', ' ORDER BY sequence) "
                    "FROM fleet_history"),
              "1 XVPD_ALTER U0.1-P1-C3 record ->77Q1234, 2 XVPD_ALTER U0.1-P1-C1 record 12R3456>88R0001");
    EXPECT_EQ(value("SELECT record_count || ' ' || last_sequence FROM fleet_consoles"), "5 2");

    const std::string shipped = database_digest();
    nlohmann::json again = ship_json();
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(database_digest(), shipped) << "a ship without a change wrote something";
}

TEST_F(FleetTest, WithoutHistoryShipsByComparingWithTheConsolesRows) {
    ship_json();
    set_record("U0.1-P1-C2", "55K0002");
    ToolRun rm = vpdctl({"rm", "U0.1-P1-M1", "--yes"});
    ASSERT_EQ(rm.exit_code, 0) << rm.out << rm.err;
    nlohmann::json second = ship_json();
    EXPECT_EQ(second["mode"], "compare");
    EXPECT_EQ(second["rows_written"], 1);
    EXPECT_EQ(second["rows_removed"], 2);
    EXPECT_EQ(value("SELECT string_agg(location || '=' || part_number, ' ' ORDER BY location) FROM fleet_records"),
              "U0.1-P1=09P5678 U0.1-P1-C1=12R3456 U0.1-P1-C2=55K0002");
    const std::string shipped = database_digest();
    EXPECT_EQ(ship_json()["changed"], false);
    EXPECT_EQ(database_digest(), shipped);
}

// Where the history cannot say what changed since the cursor, the ship
// compares the store's records with the console's rows; the next change
// ships from the history again.
TEST_F(FleetTest, FallsBackToComparingWhereTheHistoryCannotSay) {
    struct Case {
        const char *what;
        uint64_t max_bytes;
        std::function<void()> change;
    } cases[] = {
        {"entries dropped to keep the bound", 8192,
         [&] {
             for (int i = 0; i < 30; ++i) set_record("U0.1-P1-C" + std::to_string(10 + i), "DR" + std::to_string(i));
         }},
        {"changes the history could not record", 8192,
         [&] {
             std::string lines;
             for (int i = 0; i < 40; ++i)
                 lines += "set U0.1-P1-C" + std::to_string(10 + i) + " --pn GP" + std::to_string(i) + "\n";
             ToolRun run = vpdctl({"run", "-", "--yes"}, {}, lines);
             ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
         }},
        {"a rebuild", 0,
         [&] {
             ToolRun stamp = vpdctl({"stamp", "--yes"});
             ASSERT_EQ(stamp.exit_code, 0) << stamp.out << stamp.err;
         }},
        {"a history made anew", 0,
         [&] {
             set_record("U0.1-P1-C3", "NEW0001");
             ASSERT_EQ(vpdctl({"history", "--disable", "--yes"}).exit_code, 0);
             enable_history();
         }},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string console = "FALLBACK-" + std::to_string(++round);
        vpdctl({"history", "--disable", "--yes"});
        ToolRun enable = vpdctl(c.max_bytes == 0 ? std::vector<std::string>{"history", "--enable"}
                                                 : std::vector<std::string>{"history", "--enable", "--max-bytes",
                                                                            std::to_string(c.max_bytes)});
        ASSERT_EQ(enable.exit_code, 0) << enable.err;
        ship_json({"--console", console});
        c.change();
        EXPECT_EQ(ship_json({"--console", console})["mode"], "compare");
        ship_json({"--console", console + "-FRESH"});
        const std::string rows = "SELECT string_agg(location || occurrence || part_number || ccin || time_stamp || "
                                 "serial_number, ' ' ORDER BY location, occurrence) FROM fleet_records WHERE "
                                 "console_id = '";
        EXPECT_EQ(value(rows + console + "'"), value(rows + console + "-FRESH'"));
        set_record("U0.1-P1-C2", "AFTER" + std::to_string(round));
        nlohmann::json next = ship_json({"--console", console});
        if (std::string(c.what) == "changes the history could not record") {
            // The changes it could not record are noted, as a gap, with the
            // next change it records: that ship compares once more.
            EXPECT_EQ(next["mode"], "compare") << next.dump();
            set_record("U0.1-P1-C2", "AGAIN" + std::to_string(round));
            next = ship_json({"--console", console});
        }
        EXPECT_EQ(next["mode"], "history");
        EXPECT_EQ(next["rows_written"], 1) << next.dump();
    }
}

TEST_F(FleetTest, TextsReachTheServerAsTheyAreNeverAsSql) {
    set_record("U0.1-P1-C5", "A'B\\C");
    set_record("U0.1-P1-C6", "X');DROP");
    ship_json({"--console", "o'hare\\1"});
    EXPECT_EQ(value("SELECT string_agg(console_id || ' ' || location || ' ' || part_number, ', ' ORDER BY location) "
                    "FROM fleet_records WHERE location IN ('U0.1-P1-C5', 'U0.1-P1-C6')"),
              "o'hare\\1 U0.1-P1-C5 A'B\\C, o'hare\\1 U0.1-P1-C6 X');DROP");
}

// The ship waits for a lock the test holds on the history's table, after
// it has written the record rows of the change; then it is killed, or the
// server goes down under it.
class FleetInterruptTest : public FleetTest {
protected:
    void start_blocked_ship() {
        enable_history();
        ship_json();
        set_record("U0.1-P1-C3", "77Q1234");
        shipped_ = database_digest();
        holder_ = server_->connect(db_);
        ASSERT_NE(holder_, nullptr);
        PQclear(PQexec(holder_, "BEGIN; LOCK TABLE fleet_history_rows IN SHARE MODE"));
        child_ = start_tool(VPDCTL_PATH, {"--dir", dir().string(), "ship", url()}, admin_env());
        ASSERT_TRUE(wait_for_sessions(1, true)) << "the ship never waited for the lock: " << stderr_so_far(child_);
        EXPECT_EQ(value("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid) WHERE "
                        "a.application_name = 'vpdctl' AND l.relation = 'fleet_record_rows'::regclass AND "
                        "l.granted"),
                  "1")
            << "the ship had not yet written its record rows";
    }
    void release_lock() {
        if (holder_ == nullptr) return;
        PQfinish(holder_);
        holder_ = nullptr;
    }
    void TearDown() override {
        release_lock();
        VpdctlTest::TearDown();
    }
    PGconn *holder_ = nullptr;
    ToolChild child_;
    std::string shipped_;
};

TEST_F(FleetInterruptTest, AShipKilledInItsTransactionLeavesTheDatabaseAsBefore) {
    start_blocked_ship();
    ASSERT_EQ(kill(child_.pid, SIGKILL), 0);
    ToolRun killed = finish_tool(child_);
    EXPECT_EQ(killed.signal, SIGKILL);
    release_lock();
    ASSERT_TRUE(wait_for_sessions(0, false)) << "the killed ship's session stayed";
    EXPECT_EQ(database_digest(), shipped_) << "the killed ship left part of itself";
    nlohmann::json next = ship_json();
    EXPECT_EQ(next["mode"], "history");
    EXPECT_EQ(next["history_entries"], 1);
    EXPECT_EQ(value("SELECT part_number FROM fleet_records WHERE location = 'U0.1-P1-C3'"), "77Q1234");
}

TEST_F(FleetInterruptTest, AServerGoneDuringTheShipIsToldAndNothingOfItKept) {
    start_blocked_ship();
    server_->stop(true);
    ToolRun cut = finish_tool(child_);
    EXPECT_EQ(cut.exit_code, 13) << cut.err;
    EXPECT_NE(cut.err.find("connection to the database was lost"), std::string::npos) << cut.err;
    PQfinish(holder_);
    holder_ = nullptr;
    std::string why;
    ASSERT_TRUE(server_->restart(why)) << why;
    EXPECT_EQ(database_digest(), shipped_);
    EXPECT_EQ(ship_json()["mode"], "history");
    EXPECT_EQ(value("SELECT part_number FROM fleet_records WHERE location = 'U0.1-P1-C3'"), "77Q1234");
}

TEST_F(FleetTest, EachFailureHasItsMessageAndExitAndChangesNothing) {
    ship_json();
    const std::string shipped = database_digest();
    const std::string wrong = server_->password_file(PostgresServer::kAdmin, "not-the-password");
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exit_code;
        const char *message;
    } cases[] = {
        {"unreachable", {"ship", "host=" + (dir() / "no-server").string() + " dbname=x"}, admin_env(), 10,
         "cannot reach the database"},
        {"wrong password", {"ship", url()}, {"PGPASSFILE=" + wrong, "PGPASSWORD="}, 11, "refused the credentials"},
        {"no password", {"ship", url()}, {"PGPASSFILE=/dev/null", "PGPASSWORD="}, 11, "refused the credentials"},
        {"password in the URL",
         {"ship", "postgresql://" + std::string(PostgresServer::kAdmin) + ":" + server_->admin_password() +
                      "@/" + db_ + "?host=" + server_->socket_dir()},
         admin_env(), 2, "holds a password"},
        {"unreadable URL", {"ship", "postgresql://[::1"}, admin_env(), 2, "cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run = vpdctl(c.args, c.env);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(server_->admin_password()), std::string::npos) << "the password was shown";
        EXPECT_EQ(run.out.find(server_->admin_password()), std::string::npos) << "the password was shown";
    }
    EXPECT_EQ(database_digest(), shipped);
}

TEST_F(FleetTest, ASchemaOfANewerVersionIsLeftAsItIs) {
    ship_json();
    sql("INSERT INTO fleet_migrations (version, description) VALUES (2, 'from a later vpdctl')");
    set_record("U0.1-P1-C3", "77Q1234");
    const std::string shipped = database_digest();
    ToolRun run = ship();
    EXPECT_EQ(run.exit_code, 12) << run.out << run.err;
    EXPECT_NE(run.err.find("fleet schema is version 2, newer than this vpdctl knows (1)"), std::string::npos)
        << run.err;
    EXPECT_EQ(database_digest(), shipped);
    EXPECT_EQ(value("SELECT count(*) FROM fleet_migrations"), "2");
}

// A role of its own per console, named for its console in
// fleet_console_roles, writes and reads only that console's rows.
TEST_F(FleetTest, AConsolesRoleWritesAndSeesOnlyItsOwnRows) {
    ship_json({"--console", "OTHER"});
    const std::string secret = "console-a-secret";
    sql("CREATE ROLE console_a LOGIN PASSWORD '" + secret + "'");
    sql("GRANT SELECT, INSERT, UPDATE, DELETE ON fleet_console_state, fleet_record_rows, fleet_history_rows TO "
        "console_a");
    sql("GRANT SELECT ON fleet_console_roles, fleet_migrations, fleet_records, fleet_history, fleet_consoles TO "
        "console_a");
    sql("INSERT INTO fleet_console_roles VALUES ('console_a', 'CONSOLE-A')");
    const std::vector<std::string> as_a = {"PGPASSFILE=" + server_->password_file("console_a", secret), "PGPASSWORD="};
    enable_history();
    set_record("U0.1-P1-C3", "77Q1234");

    ToolRun own = vpdctl({"--json", "ship", url("console_a"), "--console", "CONSOLE-A"}, as_a);
    ASSERT_EQ(own.exit_code, 0) << own.out << own.err;
    EXPECT_EQ(value("SELECT count(*) FROM fleet_records WHERE console_id = 'CONSOLE-A'"), "5");
    EXPECT_EQ(value("SELECT count(*) FROM fleet_history WHERE console_id = 'CONSOLE-A'"), "1");
    EXPECT_EQ(value("SELECT last_ship_role FROM fleet_console_state WHERE console_id = 'CONSOLE-A'"), "console_a");

    const std::string shipped = database_digest();
    for (const char *other : {"OTHER", "CONSOLE-B"}) {
        SCOPED_TRACE(other);
        ToolRun foreign = vpdctl({"ship", url("console_a"), "--console", other}, as_a);
        EXPECT_EQ(foreign.exit_code, 14) << foreign.out << foreign.err;
        EXPECT_NE(foreign.err.find("row-level security"), std::string::npos) << foreign.err;
    }
    EXPECT_EQ(database_digest(), shipped);

    PGconn *a = server_->connect(db_, "console_a", secret);
    ASSERT_NE(a, nullptr);
    auto as_role = [&](const char *statement) {
        PGresult *r = PQexec(a, statement);
        std::string text = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQcmdTuples(r);
        PQclear(r);
        return text;
    };
    EXPECT_EQ(as_role("SELECT string_agg(DISTINCT console_id, ',') FROM fleet_records"), "CONSOLE-A");
    EXPECT_EQ(as_role("SELECT count(*) FROM fleet_consoles"), "1");
    EXPECT_EQ(as_role("DELETE FROM fleet_record_rows WHERE console_id = 'OTHER'"), "0");
    PQfinish(a);
    EXPECT_EQ(database_digest(), shipped);
}

}  // namespace
