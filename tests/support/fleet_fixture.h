// Tests of vpdctl ship and fleet: a copy of the sample store per test, a
// database of its own per test on the private server (postgres_server.h),
// and the tool run with the administrator's password in a password file.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postgres_server.h"
#include "vpdctl_fixture.h"

class FleetTest : public VpdctlTest {
protected:
    void SetUp() override {
        VpdctlTest::SetUp();
        FLEET_SERVER_OR_SKIP(server_);
        db_ = server_->make_database();
        passfile_ = server_->password_file(PostgresServer::kAdmin, server_->admin_password());
    }
    std::string url(const std::string &user = PostgresServer::kAdmin) const { return server_->url(db_, user); }
    std::vector<std::string> admin_env() const { return {"PGPASSFILE=" + passfile_, "PGPASSWORD="}; }
    // vpdctl ship URL ARGS... as the administrator (or with `env`).
    ToolRun ship(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {}) {
        std::vector<std::string> all = {"ship", url()};
        all.insert(all.end(), args.begin(), args.end());
        return vpdctl(all, env.empty() ? admin_env() : env);
    }
    nlohmann::json ship_json(const std::vector<std::string> &args = {}) {
        std::vector<std::string> all = {"--json", "ship", url()};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun run = vpdctl(all, admin_env());
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << run.out << run.err;
        return j;
    }
    std::vector<std::vector<std::string>> sql(const std::string &statement) const {
        return server_->sql(db_, statement);
    }
    std::string value(const std::string &statement) const {
        auto rows = sql(statement);
        return rows.empty() || rows[0].empty() ? std::string("<no row>") : rows[0][0];
    }
    // Everything the database holds of the fleet, as one text.
    std::string database_digest() const {
        std::string digest;
        for (const char *table : {"fleet_console_state", "fleet_record_rows", "fleet_history_rows"})
            digest += value(std::string("SELECT count(*) || ':' || md5(coalesce(string_agg(t::text, '|' ORDER BY "
                                        "t::text), '')) FROM ") + table + " t") + " ";
        return digest;
    }
    void enable_history() {
        ToolRun run = vpdctl({"history", "--enable"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    void set_record(const std::string &location, const std::string &part, const std::string &ccin = "28E5") {
        ToolRun run = vpdctl({"set", location, "--pn", part, "--ccin", ccin});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    }
    // Waits until `count` sessions of vpdctl are there and `waiting` of them
    // wait for a lock; false after 20 s.
    bool wait_for_sessions(int count, bool waiting) const {
        const std::string query = std::string("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vpdctl'") +
                                  (waiting ? " AND wait_event_type = 'Lock'" : "");
        for (int i = 0; i < 400; ++i) {
            if (std::stoi(value(query)) == count) return true;
            usleep(50000);
        }
        return false;
    }
    PostgresServer *server_ = nullptr;
    std::string db_, passfile_;
};
