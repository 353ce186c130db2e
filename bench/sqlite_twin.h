// The same rows in SQLite, for doing each command's job the SQLite way: one
// table of VPD records in file order (column `seq`) with an index on the
// location, one row each for the configuration and the profile record.  One
// connection for the process, statements prepared once; synchronous=FULL
// when syncing is on, OFF when it is off; the default rollback journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

// The version of the SQLite library in use.
const char *sqlite_version();

class SqliteTwin {
public:
    explicit SqliteTwin(const Store &store);
    ~SqliteTwin();
    SqliteTwin(const SqliteTwin &) = delete;
    SqliteTwin &operator=(const SqliteTwin &) = delete;

    // Indexed point lookup: the first record at the location that is not
    // marked "DELETED", into the output VPD image.
    bool lookup(const std::string &location, XVPD_STRUCT &out);
    // Full scans: the matching records copied out; -1 on a failure.
    long scan_all(std::vector<XVPD_VPD_RECORD> &out);
    long scan_ccin(const char *ccin, std::vector<XVPD_VPD_RECORD> &out);
    bool read_config(XVPD_CONFIG_IMAGE &out);
    bool read_profile(XVPD_PROFILE_IMAGE &out);

    // One-row changes; each returns the number of rows changed, -1 on a failure.
    long update_part_number(const std::string &location, const char *part_number, const char *time_stamp);
    long insert(const XVPD_VPD_RECORD &record, long seq);  // seq < 0: the next one
    long remove(const std::string &location);
    // Every location that holds `from` gets it replaced by `to`.
    long replace_location(const std::string &from, const std::string &to);
    // Time stamp, machine type, model and serial number of every row.
    long update_common(const char *time_stamp, const char *machine_type, const char *model, const char *serial);

private:
    sqlite3_stmt *statement(int which);
    long run_change(sqlite3_stmt *st);
    void load(const Store &store);

    sqlite3 *db_ = nullptr;
    std::vector<sqlite3_stmt *> statements_;
};

}  // namespace bench
