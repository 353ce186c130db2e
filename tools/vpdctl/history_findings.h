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

// The store's files as they stood at `time` (a time as 'history --since'
// takes; `option` names it in errors) written into the directory `into`,
// made when missing, from the change history.  Throws StoreError: exit 1
// for a time before the oldest one the history can give (naming it), else
// the class of the failure.
void write_store_as_of(const Options &options, const std::string &time, const char *option,
                       const std::filesystem::path &into);

// list and show --as-of: the store as it stood at `time` made in a scratch
// directory (kept in ctx.as_of_store), and the command aimed at it.
// Nothing when `time` is empty.
void aim_at_store_as_of(Context &ctx, const std::string &time);

}  // namespace vpdctl
