#include "pg_session.h"

#include <algorithm>
#include <cstring>

namespace vpdctl::fleet {
namespace {

// libpq's messages end in a line break and may run over several lines.
std::string one_line(const char *message) {
    std::string text = message == nullptr ? "" : message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char &c : text)
        if (c == '\n') c = ' ';
    return text;
}

struct OptionsDeleter {
    void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};

// Why the connection failed, as the exit it ends in.
StoreError connect_failure(PGconn *conn) {
    std::string why = one_line(PQerrorMessage(conn));
    const bool refused = PQconnectionNeedsPassword(conn) != 0 ||
                         (PQconnectionUsedPassword(conn) != 0 && why.find("authentication") != std::string::npos) ||
                         why.find("authentication failed") != std::string::npos;
    if (refused)
        return database_error(kExitCredentials,
                              "the server refused the credentials: " + why +
                                  " (the password comes from the password file, PGPASSFILE, the service "
                                  "file or PGPASSWORD; see vpdctl-fleet(7))");
    return database_error(kExitUnreachable, "cannot reach the database: " + why);
}

}  // namespace

StoreError database_error(int exit_code, const std::string &message) { return StoreError(exit_code, message); }

void check_connection_string(const std::string &url) {
    char *error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsDeleter> options(PQconninfoParse(url.c_str(), &error));
    if (!options) {
        std::string why = error != nullptr ? one_line(error) : "no memory";
        PQfreemem(error);
        throw StoreError(kExitUsage, "the connection string cannot be read: " + why);
    }
    for (PQconninfoOption *o = options.get(); o->keyword != nullptr; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0')
            throw StoreError(kExitUsage,
                             "the connection string holds a password, which every user of the machine can read "
                             "on a command line: put it in the password file (~/.pgpass or PGPASSFILE), in the "
                             "service file (service=NAME) or in PGPASSWORD");
}

Session::Session(const std::string &url) {
    check_connection_string(url);
    // The connection string's own settings win over these defaults.
    const char *keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char *values[] = {"10", "vpdctl", url.c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (conn_ == nullptr) throw database_error(kExitHard, "no memory for a connection");
    if (PQstatus(conn_) != CONNECTION_OK) {
        StoreError failure = connect_failure(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw failure;
    }
    if (PQsetClientEncoding(conn_, "LATIN1") != 0) {
        // The constructor throws, so no destructor finishes the connection.
        PGconn *conn = conn_;
        try {
            fail("setting the client encoding", nullptr);
        } catch (...) {
            PQfinish(conn);
            conn_ = nullptr;
            throw;
        }
    }
}

Session::~Session() {
    if (conn_ != nullptr) PQfinish(conn_);
}

void Session::fail(const char *what, const PGresult *result) {
    const char *state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string code = state != nullptr ? state : "";
    std::string why = one_line(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
    if (why.empty()) why = one_line(PQerrorMessage(conn_));
    std::string message = what + std::string(": ") + why;
    // The connection broke, or the server went down under it (57P0x): the
    // server rolls the open transaction back.
    if (PQstatus(conn_) == CONNECTION_BAD || code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0)
        throw database_error(kExitLostConnection,
                             "the connection to the database was lost (" + message +
                                 "); the database holds nothing of this ship, and the next one sends it whole");
    throw database_error(kExitRefused, "the database refused " + message);
}

void Session::run(const char *sql) {
    Result result(PQexec(conn_, sql));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("a statement", result.get());
}

Result Session::query(const char *sql, const std::vector<const char *> &values) {
    Result result(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0));
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("a statement", result.get());
    return result;
}

Result Session::query(const char *sql, const std::vector<std::string> &values) {
    std::vector<const char *> pointers;
    pointers.reserve(values.size());
    for (const std::string &v : values) pointers.push_back(v.c_str());
    return query(sql, pointers);
}

void Session::start_copy(const char *sql) {
    Result start(PQexec(conn_, sql));
    if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) fail("the start of a COPY", start.get());
}

// In pieces of at most a megabyte, whatever the number of rows.
void Session::put_copy(const std::string &rows) {
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < rows.size(); at += kPiece) {
        const std::size_t length = std::min(kPiece, rows.size() - at);
        if (PQputCopyData(conn_, rows.data() + at, static_cast<int>(length)) != 1) fail("the rows of a COPY", nullptr);
    }
}

void Session::end_copy() {
    if (PQputCopyEnd(conn_, nullptr) != 1) fail("the end of a COPY", nullptr);
    Result end(PQgetResult(conn_));
    if (!end || PQresultStatus(end.get()) != PGRES_COMMAND_OK) fail("a COPY", end.get());
    // COPY's end leaves no further result; read to the end all the same.
    while (PGresult *extra = PQgetResult(conn_)) PQclear(extra);
}

void Session::copy_in(const char *sql, const CopyRows &rows) {
    start_copy(sql);
    put_copy(rows.text());
    end_copy();
}

std::size_t Session::copy_stream(const char *sql, const std::function<void(CopyRows &)> &fill) {
    start_copy(sql);
    CopyRows rows;
    rows.set_sink([this](const std::string &piece) { put_copy(piece); });
    fill(rows);
    put_copy(rows.text());
    end_copy();
    return rows.count();
}

std::string Session::target() const {
    std::string host = PQhost(conn_) != nullptr ? PQhost(conn_) : "";
    return "database " + std::string(PQdb(conn_)) + " as " + PQuser(conn_) + (host.empty() ? "" : " on " + host);
}

void Session::roll_back() noexcept {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    PQclear(PQexec(conn_, "ROLLBACK"));
}

void CopyRows::separate() {
    if (row_started_) text_ += '\t';
    row_started_ = true;
}

void CopyRows::field(const std::string &text) {
    separate();
    for (char c : text) {
        switch (c) {
        case '\\': text_ += "\\\\"; break;
        case '\t': text_ += "\\t"; break;
        case '\n': text_ += "\\n"; break;
        case '\r': text_ += "\\r"; break;
        default: text_ += c;
        }
    }
}

void CopyRows::null() {
    separate();
    text_ += "\\N";
}

void CopyRows::end_row() {
    text_ += '\n';
    row_started_ = false;
    ++rows_;
    if (sink_ && text_.size() >= (1u << 20)) {
        sink_(text_);
        text_.clear();
    }
}

std::string bytea_text(const uint8_t *bytes, std::size_t length) { return "\\x" + hex_of(bytes, length); }

}  // namespace vpdctl::fleet
