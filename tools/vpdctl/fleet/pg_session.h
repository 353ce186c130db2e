// A connection to the fleet's PostgreSQL database through libpq: the
// connection string checked, the session opened, statements run with their
// values as parameters, rows sent by COPY, and every failure told as the
// exit it ends in.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vpdctl.h"

namespace vpdctl::fleet {

// Exits of the fleet commands, after the store's own (vpdctl.h).
enum FleetExit : int {
    kExitUnreachable = 10,   // the server cannot be reached
    kExitCredentials = 11,   // the server refused the user or its password
    kExitNewerSchema = 12,   // the database's schema is newer than this tool
    kExitLostConnection = 13,  // the connection broke during the ship: nothing of it kept
    kExitRefused = 14,       // the server refused a statement (rights, row-level security)
};

// A failure of the database, with the exit it ends in.
StoreError database_error(int exit_code, const std::string &message);

// A result of libpq, cleared when it goes.
struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Refuses a connection string that cannot be read or that carries a
// password: a command line is seen by every user of the machine (ps,
// /proc), so the password comes from libpq's password file, its service
// file or PGPASSWORD (StoreError, exit 2).
void check_connection_string(const std::string &url);

// Rows in COPY's text form: fields apart by tabs, tabs, line breaks and
// backslashes escaped, \N for a NULL.
class CopyRows {
public:
    // The rows made so far go to `sink` whenever they pass a megabyte, so
    // that the server takes them while the next ones are made.
    void set_sink(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }
    void field(const std::string &text);
    void null();
    void end_row();
    const std::string &text() const { return text_; }
    std::size_t count() const { return rows_; }
private:
    void separate();
    std::string text_;
    bool row_started_ = false;
    std::size_t rows_ = 0;
    std::function<void(const std::string &)> sink_;
};

class Session {
public:
    // Connects with the connection string as libpq reads it (sslmode and
    // the other TLS settings pass through); texts go both ways in LATIN1,
    // so that every byte of a VPD text reaches the server and comes back as
    // stored.
    explicit Session(const std::string &url);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs a statement without parameters (only texts of the tool itself).
    void run(const char *sql);
    // Runs a statement whose values are all parameters ($1, $2, ...); null
    // for a NULL; binary values are given as hexadecimal bytea text.
    Result query(const char *sql, const std::vector<const char *> &values = {});
    Result query(const char *sql, const std::vector<std::string> &values);
    // COPY ... FROM STDIN of the rows.
    void copy_in(const char *sql, const CopyRows &rows);
    // The same of the rows that `fill` makes, sent as they are made; their
    // number.
    std::size_t copy_stream(const char *sql, const std::function<void(CopyRows &)> &fill);
    // The server's name for the session's database and user.
    std::string target() const;
    // Leaves the transaction that failed or was not finished, if any.
    void roll_back() noexcept;
    PGconn *get() const { return conn_; }
private:
    [[noreturn]] void fail(const char *what, const PGresult *result);
    void start_copy(const char *sql);
    void put_copy(const std::string &rows);
    void end_copy();
    PGconn *conn_ = nullptr;
};

// A bytea value in hexadecimal form ("\x0a1b..."), as a parameter or COPY
// field takes it (COPY doubles its backslash).
std::string bytea_text(const uint8_t *bytes, std::size_t length);

}  // namespace vpdctl::fleet
