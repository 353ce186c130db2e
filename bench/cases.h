// The measured cases: each a command through xvpd_mgr, its floor and the
// same job in SQLite, on the same store.  Every step checks its own result,
// so that a benchmark that stops doing its job fails instead of timing it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlite_twin.h"
#include "store.h"

namespace bench {

// The three timed steps of a case.  Each has an untimed set-up before it,
// which puts back what an earlier step changed.
class Case {
public:
    virtual ~Case() = default;
    virtual bool command() = 0;
    virtual bool floor() = 0;
    virtual bool sqlite() = 0;
    virtual bool before_command() { return true; }
    virtual bool before_floor() { return true; }
    virtual bool before_sqlite() { return true; }
    // Bytes of trace that the last command wrote (0 when tracing is off).
    virtual uint64_t trace_bytes() const { return 0; }
};

struct CaseInfo {
    const char *name;
    const char *command;  // what xvpd_mgr is asked
    const char *floor;
    const char *sqlite;
    bool traced;
    // The case adds a record: its file holds at most 65534.
    bool adds_record;
    std::unique_ptr<Case> (*make)(Store &store, SqliteTwin &twin);
};

const std::vector<CaseInfo> &case_table();
const CaseInfo *find_case(const std::string &name);

}  // namespace bench
