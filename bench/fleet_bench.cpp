// fleet_bench: vpdctl ship into one PostgreSQL database from many simulated
// consoles of one store each, beside a plain COPY of the same rows; an
// incremental ship of 100 changes; "consoles holding part X" over all rows;
// and the plans of the fleet's three questions.  The server is a private one
// (tests/support/postgres_server.h), or the one of --url.
//   fleet_bench --vpdctl PATH [--consoles N] [--records R] [--changes C] [--smoke]
// prints each figure beside its floor; exit 77 when no server can be started.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "postgres_server.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::string vpdctl;
    uint32_t consoles = 100;
    uint32_t records = bench::kMaxRecords;
    uint32_t changes = 100;
    uint32_t rounds = 5;  // incremental ships timed
    bool smoke = false;
};

// One part number for every 5000th record: a recall finds about 13 records
// of a full store in every console.
std::string part_of(uint32_t i, uint32_t round) { return "P" + std::to_string((i + round) % 5000); }

std::string console_name(uint32_t k) {
    char name[32];
    std::snprintf(name, sizeof name, "console-%04u", k);
    return name;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs vpdctl with the arguments, its output thrown away; its wall time in
// seconds, or -1 when it failed.
double run_vpdctl(const Settings &s, const std::vector<std::string> &args, const std::string &input = "") {
    std::string in_path;
    if (!input.empty()) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fleet-bench-input-XXXXXX").string();
        int fd = mkstemp(tmpl.data());
        if (fd < 0) return -1;
        in_path = tmpl;
        if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
        close(fd);
    }
    std::fflush(nullptr);
    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        if (!in_path.empty() && !freopen(in_path.c_str(), "r", stdin)) _exit(126);
        std::vector<char *> argv = {const_cast<char *>(s.vpdctl.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!in_path.empty()) unlink(in_path.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::string hex(const unsigned char *bytes, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string t = "\\\\x";
    for (std::size_t i = 0; i < n; ++i) {
        t += kDigits[bytes[i] >> 4];
        t += kDigits[bytes[i] & 15];
    }
    return t;
}

std::string text(const char *field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// The rows a first ship sends, in COPY's text form, for a plain COPY.
std::string copy_rows(const std::vector<uint8_t> &image, uint32_t records, const std::string &console) {
    std::string rows;
    for (uint32_t i = 0; i < records; ++i) {
        const XVPD_VPD_RECORD &r = *bench::record_at(image, i);
        rows += console + '\t' + text(r.fru_loc, sizeof r.fru_loc) + "\t0\t" + text(r.part_number, sizeof r.part_number) +
                '\t' + hex(r.field_39, sizeof r.field_39) + '\t' + text(r.field_52, sizeof r.field_52) + '\t' +
                text(r.field_65, sizeof r.field_65) + '\t' + text(r.ccin, sizeof r.ccin) + '\t' +
                text(r.time_stamp, sizeof r.time_stamp) + '\t' + text(r.machine_type, sizeof r.machine_type) + '\t' +
                text(r.model, sizeof r.model) + '\t' + text(r.serial_number, sizeof r.serial_number) + '\t' +
                hex(r.field_120, sizeof r.field_120) + '\n';
    }
    return rows;
}

bool exec_ok(PGconn *c, const char *sql) {
    PGresult *r = PQexec(c, sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "fleet_bench: %s: %s", sql, PQresultErrorMessage(r));
    PQclear(r);
    return ok;
}

// A plain COPY of the rows into a table of the same columns and indexes,
// in one transaction; seconds, or -1.
double plain_copy(PGconn *c, const std::string &rows) {
    const auto start = Clock::now();
    if (!exec_ok(c, "BEGIN")) return -1;
    PGresult *r = PQexec(c, "COPY fleet_copy_floor FROM STDIN");
    const bool started = PQresultStatus(r) == PGRES_COPY_IN;
    PQclear(r);
    if (!started) return -1;
    for (std::size_t at = 0; at < rows.size(); at += 1 << 20)
        PQputCopyData(c, rows.data() + at, static_cast<int>(std::min<std::size_t>(1 << 20, rows.size() - at)));
    PQputCopyEnd(c, nullptr);
    r = PQgetResult(c);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    while (PGresult *extra = PQgetResult(c)) PQclear(extra);
    if (!ok || !exec_ok(c, "COMMIT")) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The seconds of one run of a query of one parameter.
double query_seconds(PGconn *c, const char *sql, const std::string &value) {
    const char *values[] = {value.c_str()};
    const auto start = Clock::now();
    PGresult *r = PQexecParams(c, sql, 1, nullptr, values, nullptr, nullptr, 0);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok ? s : -1;
}

void print_plan(PGconn *c, const char *title, const std::string &sql) {
    std::printf("\nplan of %s:\n", title);
    PGresult *r = PQexec(c, ("EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) " + sql).c_str());
    for (int i = 0; i < PQntuples(r); ++i) std::printf("  %s\n", PQgetvalue(r, i, 0));
    if (PQresultStatus(r) != PGRES_TUPLES_OK) std::printf("  %s", PQresultErrorMessage(r));
    PQclear(r);
}

// 100 changes (by default) of part numbers, spread over the store, in one
// vpdctl run.
std::string change_lines(const Settings &s, uint32_t round) {
    std::string lines;
    for (uint32_t j = 0; j < s.changes; ++j) {
        const uint32_t i = (j * 7919u + round * 13u) % s.records;
        lines += "set " + bench::location_of(i) + " --pn C" + std::to_string(round) + "X" + std::to_string(j) + "\n";
    }
    return lines;
}

void verdict(const char *what, double value, const char *unit, double floor, bool below, bool &ok) {
    const bool met = below ? value < floor : value <= floor;
    std::printf("%-52s %10.3f %-4s floor %s %8.3f %s\n", what, value, unit, below ? "<" : "<=", floor,
                met ? "met" : "NOT MET");
    ok = ok && met;
}

Settings parse(int argc, char **argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (opt == "--vpdctl") s.vpdctl = next();
        else if (opt == "--consoles") s.consoles = static_cast<uint32_t>(std::stoul(next()));
        else if (opt == "--records") s.records = static_cast<uint32_t>(std::stoul(next()));
        else if (opt == "--changes") s.changes = static_cast<uint32_t>(std::stoul(next()));
        else if (opt == "--smoke") s.smoke = true;
    }
    if (s.smoke) {
        s.consoles = 2;
        s.records = 1000;
        s.changes = 10;
        s.rounds = 1;
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    Settings s = parse(argc, argv);
    if (s.vpdctl.empty() || s.consoles == 0 || s.records == 0 || s.records > bench::kMaxRecords ||
        s.changes > s.records) {
        std::fprintf(stderr, "usage: fleet_bench --vpdctl PATH [--consoles N] [--records 1..65535] [--changes C] "
                             "[--smoke]\n");
        return 2;
    }
    PostgresServer server;
    std::string why;
    if (!server.start(why)) {
        std::printf("SKIPPED: no PostgreSQL server can be started here: %s\n", why.c_str());
        return 77;
    }
    const std::string db = server.make_database();
    const std::string url = server.url(db);
    setenv("PGPASSFILE", server.password_file(PostgresServer::kAdmin, server.admin_password()).c_str(), 1);

    bench::Store store(s.records, false);
    std::vector<uint8_t> image = store.original();
    for (uint32_t i = 0; i < s.records; ++i)
        bench::set_text(bench::record_at(image, i)->part_number, sizeof(XVPD_VPD_RECORD::part_number), part_of(i, 0));
    store.put(bench::kVpdFile, image.data(), image.size());
    const std::string dir = store.dir();
    if (run_vpdctl(s, {"--dir", dir, "history", "--enable"}) < 0) return 1;

    PGconn *c = server.connect(db);
    std::printf("fleet_bench: %u consoles of %u records into one database (PostgreSQL %d, fsync off)\n",
                s.consoles, s.records, PQserverVersion(c) / 10000);
    std::vector<double> ships, copies;
    const auto all_start = Clock::now();
    for (uint32_t k = 0; k < s.consoles; ++k) {
        const double t = run_vpdctl(s, {"--dir", dir, "-q", "ship", url, "--console", console_name(k)});
        if (t < 0) {
            std::fprintf(stderr, "fleet_bench: the first ship of %s failed\n", console_name(k).c_str());
            return 1;
        }
        ships.push_back(t);
        if (k == 0 && !exec_ok(c, "CREATE TABLE fleet_copy_floor (LIKE fleet_record_rows INCLUDING ALL)")) return 1;
        if (k % 10 == 0) copies.push_back(plain_copy(c, copy_rows(image, s.records, "floor-" + console_name(k))));
    }
    const double all_seconds = std::chrono::duration<double>(Clock::now() - all_start).count();
    exec_ok(c, "DROP TABLE fleet_copy_floor");
    // As autovacuum leaves a table once its inserts settle: statistics,
    // hint bits and the visibility map that an index-only scan reads.
    exec_ok(c, "VACUUM (ANALYZE) fleet_record_rows");

    std::vector<double> increments;
    for (uint32_t round = 1; round <= s.rounds; ++round) {
        if (run_vpdctl(s, {"--dir", dir, "-q", "run", "-", "--yes"}, change_lines(s, round)) < 0) return 1;
        const double t = run_vpdctl(s, {"--dir", dir, "-q", "ship", url, "--console", console_name(0)});
        if (t < 0) return 1;
        increments.push_back(t);
    }
    std::vector<double> recalls;
    const char *recall = "SELECT DISTINCT console_id FROM fleet_records WHERE upper(part_number) = upper($1)";
    for (uint32_t q = 0; q < 21; ++q) recalls.push_back(query_seconds(c, recall, part_of(q * 37, 0)));

    const double ship = median(ships), copy = median(copies);
    PGresult *count = PQexec(c, "SELECT count(*) FROM fleet_record_rows");
    std::printf("\n%u first ships in %.1f s; %s rows in the database\n", s.consoles, all_seconds,
                PQresultStatus(count) == PGRES_TUPLES_OK ? PQgetvalue(count, 0, 0) : "?");
    PQclear(count);
    std::printf("first ship (vpdctl process, median):  %8.3f s, %10.0f records/s\n", ship, s.records / ship);
    std::printf("plain COPY of the same rows (median): %8.3f s, %10.0f records/s\n", copy, s.records / copy);
    bool ok = true;
    verdict("first ship / plain COPY", ship / copy, "x", 1.5, false, ok);
    verdict(("incremental ship of " + std::to_string(s.changes) + " changes (median)").c_str(),
            median(increments) * 1000, "ms", 50, true, ok);
    verdict("consoles holding part X, over all rows (median)", median(recalls) * 1000, "ms", 100, true, ok);

    print_plan(c, "a recall (consoles holding part X)",
               "SELECT DISTINCT console_id FROM fleet_records WHERE upper(part_number) = upper('P42')");
    print_plan(c, "a serial number's path",
               "SELECT time, console_id, command, location FROM fleet_history WHERE upper(before_serial_number) = "
               "upper('10ABCDE') OR upper(after_serial_number) = upper('10ABCDE') ORDER BY time");
    print_plan(c, "the changes of a week",
               "SELECT console_id, time, command, location FROM fleet_history WHERE time >= now() - interval '7 "
               "days' ORDER BY time");
    PQfinish(c);
    // The smoke run shows that every step does its job; its times are not judged.
    return s.smoke || ok ? 0 : 3;
}
