// What check and repair show of the change history, and what a change
// tells of a history it could not write: the library's
// examination of it (xvpd_history_examine, xvpd_history_repair) as findings
// of the store, each with its repair.
#pragma once

#include <vector>

#include "offline.h"

namespace vpdctl {

// The findings of the history of the selected store; none without one.
// With `apply` the repairs are made (under the library's own hold of the
// lock) and the findings they mended are marked repaired.
std::vector<Problem> history_findings(const Options &options, bool apply = false);

// What the history of `dir` could not do in the call just made (null when
// it did all): the file, what failed, the system's error, the changes it
// could not record; and the oldest entries the call dropped to keep the
// file within its bound (null: none).  Told on standard error by
// warn_history.
struct HistoryTold {
    nlohmann::json failure;
    nlohmann::json dropped;
};
HistoryTold history_told(const std::string &dir);
void warn_history(const HistoryTold &told);

}  // namespace vpdctl
