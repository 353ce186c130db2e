// A private PostgreSQL server for the fleet tests: initdb in a directory of
// its own under TMPDIR, run by an unprivileged user (the system's
// "postgres" user, else "nobody", when the tests run as root), listening on
// a Unix socket in that directory only, with password authentication;
// stopped and removed, directory and all, at the end.  The fleet tests and
// the fleet benchmark share it.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class PostgresServer {
public:
    PostgresServer() = default;
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // Makes and starts the server; false, with the reason in `why` and
    // nothing left behind, when none can be started here.
    bool start(std::string &why);
    // Stops the server: `immediate` as a crash would (SIGQUIT), else a fast
    // shutdown.  Its files stay until the object goes.
    void stop(bool immediate = false);
    // Starts the stopped server again on the same files.
    bool restart(std::string &why);

    // The administrator, owner of every database the tests make.
    static constexpr const char *kAdmin = "fleet_admin";
    const std::string &admin_password() const { return password_; }
    // A connection string of a database on the socket, without password.
    std::string url(const std::string &database, const std::string &user = kAdmin) const;
    // Connects as the administrator (or `user` with `password`); null when refused.
    PGconn *connect(const std::string &database, const std::string &user = kAdmin,
                    const std::string &password = "") const;
    // Runs SQL as the administrator on `database`; the rows of its result
    // as texts ("" for NULL), one vector a row; a failure is thrown
    // (std::runtime_error), which fails the test.
    std::vector<std::vector<std::string>> sql(const std::string &database, const std::string &statement) const;
    // A fresh database for one test.
    std::string make_database();
    // A password file (PGPASSFILE) that gives `password` to `user`.
    std::string password_file(const std::string &user, const std::string &password) const;
    const std::string &socket_dir() const { return dir_; }

private:
    bool launch(std::string &why);
    bool wait_ready(std::string &why);
    std::string log_tail() const;
    std::string dir_, bin_, password_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    pid_t pid_ = -1;
    int databases_ = 0;
};

// The server that the fleet tests of one executable share, started on
// first use; null with the reason when none can be started.
PostgresServer *shared_postgres(std::string &why);

// In a test: the shared server, or the test skipped with the reason
// (failed instead when UBNVPDM_REQUIRE_POSTGRES=1, as in CI).
#define FLEET_SERVER_OR_SKIP(server)                                                    \
    do {                                                                                \
        std::string why_no_server_;                                                     \
        server = shared_postgres(why_no_server_);                                       \
        if (server == nullptr) {                                                        \
            const char *require_ = std::getenv("UBNVPDM_REQUIRE_POSTGRES");             \
            if (require_ != nullptr && std::string(require_) == "1")                    \
                FAIL() << "no PostgreSQL server, and UBNVPDM_REQUIRE_POSTGRES=1: " << why_no_server_; \
            GTEST_SKIP() << "no PostgreSQL server can be started here: " << why_no_server_; \
        }                                                                               \
    } while (0)
