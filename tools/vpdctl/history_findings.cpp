// The change history's findings, told as what they are: the cause that
// keeps it from being read or written, a torn end, damaged runs, changes
// whose entries cannot be honoured, a file past its bound, a leftover of a
// killed replacement and the changes it missed.
#include "history_findings.h"

#include "history_time.h"
#include "store_io.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>

namespace vpdctl {
namespace {

Problem finding(const char *file, const char *kind, const std::string &message, bool note, const char *repair,
                bool repairable) {
    Problem p;
    p.file = file;
    p.kind = kind;
    p.message = message;
    p.note = note;
    p.repair = repair;
    p.repairable = repairable;
    return p;
}

std::string system_text(const XVPD_HISTORY_HEALTH &h) {
    return h.system_error != 0 ? std::string(" (") + std::strerror(h.system_error) + ")" : "";
}

// Why it cannot be read (result XVPD_HISTORY_UNREADABLE).
Problem unreadable(const XVPD_HISTORY_HEALTH &h) {
    const char *file = XVPD_HISTORY_FILE_NAME;
    const char *anew = "none: 'vpdctl history --disable' and '--enable' start a new history";
    switch (h.cause) {
    case XVPD_HISTORY_CAUSE_ACCESS:
        return finding(file, "history_access", "the change history cannot be read" + system_text(h) +
                                                   ": changes are not recorded", false,
                       "none: give the store's users read and write access to it", false);
    case XVPD_HISTORY_CAUSE_NOT_REGULAR:
        return finding(file, "history_not_regular",
                       "the change history is not a regular file (a FIFO, a device or a directory): changes are not "
                       "recorded", false, "none: remove it and start a new history ('vpdctl history --enable')",
                       false);
    case XVPD_HISTORY_CAUSE_VERSION:
        return finding(file, "history_version",
                       "the change history is of a format version this library does not read: changes are not "
                       "recorded", false, "none: read it with the library of its version", false);
    case XVPD_HISTORY_CAUSE_DAMAGED:
        return finding(file, "history_unreadable",
                       "the change history cannot be read (its header is damaged): changes are not recorded", false,
                       anew, false);
    default:
        return finding(file, "history_unreadable", "the change history cannot be read" + system_text(h), false,
                       "none", false);
    }
}

void add_readable(const XVPD_HISTORY_HEALTH &h, std::vector<Problem> *out) {
    const char *file = XVPD_HISTORY_FILE_NAME;
    if (h.cause == XVPD_HISTORY_CAUSE_ACCESS)
        out->push_back(finding(file, "history_access", "the change history cannot be written" + system_text(h) +
                                                           ": changes are not recorded", false,
                               "none: give the store's users write access to it", false));
    if (h.oversize_bytes != 0)
        out->push_back(finding(file, "history_oversized",
                               std::to_string(h.file_bytes) + " bytes, past its bound of " +
                                   std::to_string(h.max_bytes) + ": its oldest " + std::to_string(h.oversize_bytes) +
                                   " bytes are not read and changes are not recorded",
                               false, "its oldest bytes dropped, within its bound", true));
    if (h.torn_bytes != 0) {
        Problem p = finding(file, "history_torn",
                            std::to_string(h.torn_bytes) +
                                " bytes at the end are a torn entry, left out ('vpdctl repair --yes' or the next "
                                "change cuts them)",
                            true, "", true);
        p.repair = "cut the torn last " + std::to_string(h.torn_bytes) + " bytes";
        p.offset = static_cast<int64_t>(h.file_bytes - h.torn_bytes);
        out->push_back(p);
    }
    if (h.damaged_runs != 0)
        out->push_back(finding(file, "history_damaged",
                               std::to_string(h.damaged_runs) + " damaged runs (" + std::to_string(h.damaged_bytes) +
                                   " bytes), never shown; " + std::to_string(h.lost_entries) +
                                   " entries of committed changes lost in them",
                               false, "removed; the entries lost counted in a gap entry", true));
    if (h.impossible_groups != 0)
        out->push_back(finding(file, "history_impossible",
                               std::to_string(h.impossible_groups) +
                                   " changes whose entries name no file the store can hold: never made, never shown",
                               false, "removed", true));
    if (h.missed_changes != 0)
        out->push_back(finding(file, "history_missed",
                               std::to_string(h.missed_changes) +
                                   " changes were made that the history could not record (its gap entries count them)",
                               true, "none: the changes are not known", false));
}

}  // namespace

std::vector<Problem> history_findings(const Options &options, bool apply) {
    std::vector<Problem> out;
    std::error_code ec;
    const std::filesystem::path dir = store_dir(options, StoreUse::Keep);
    if (!std::filesystem::exists(dir / XVPD_HISTORY_FILE_NAME, ec) &&
        !std::filesystem::exists(dir / XVPD_HISTORY_TEMP_FILE_NAME, ec) &&
        !std::filesystem::is_symlink(dir / XVPD_HISTORY_FILE_NAME, ec))
        return out;  // no history: nothing to read, not even under the lock
    select_store(options, apply ? StoreUse::Change : StoreUse::Keep);
    XVPD_HISTORY_HEALTH h{};
    const int32_t rc = xvpd_store_history_repair(library_store(), apply ? XVPD_HISTORY_APPLY : 0, &h);
    if (h.leftover_temp != 0)
        out.push_back(finding(XVPD_HISTORY_TEMP_FILE_NAME, "history_leftover",
                              "left by a replacement of the change history that was killed", true, "removed", true));
    if (rc == XVPD_HISTORY_UNREADABLE) out.push_back(unreadable(h));
    else if (rc == XVPD_HISTORY_FAILED)
        out.push_back(finding(XVPD_HISTORY_FILE_NAME, "history_unsettled",
                              "the store could not be looked at to settle the change history", false, "none", false));
    else if (rc == XVPD_HISTORY_LOCKED)
        out.push_back(finding(XVPD_HISTORY_FILE_NAME, "history_locked", "the store could not be locked to read the "
                                                                        "change history", false, "none", false));
    else if (rc == XVPD_HISTORY_OK) add_readable(h, &out);
    for (Problem &p : out) p.repaired = apply && p.repairable && h.repaired != 0;
    return out;
}

namespace {

nlohmann::json failure_of(const XVPD_HISTORY_CALL &call, const std::string &dir) {
    if (call.failures == 0) return nullptr;
    static const char *const kCauses[] = {"none", "access", "not_regular", "damaged", "version", "system"};
    const bool known = call.cause >= 0 && call.cause <= XVPD_HISTORY_CAUSE_SYSTEM;
    std::string error = call.system_error != 0 ? std::strerror(call.system_error)
                        : call.cause == XVPD_HISTORY_CAUSE_NOT_REGULAR ? "not a regular file"
                                                                       : "";
    return {{"file", (std::filesystem::path(dir) / XVPD_HISTORY_FILE_NAME).string()},
            {"what", std::string(call.what, strnlen(call.what, sizeof call.what))},
            {"cause", known ? kCauses[call.cause] : "unknown"},
            {"system_error", call.system_error},
            {"error", error},
            {"missed_changes", call.missed_changes}};
}

}  // namespace

HistoryTold history_told(const std::string &dir) {
    XVPD_HISTORY_CALL call{};
    if (xvpd_history_last_call(&call) != XVPD_HISTORY_OK) return {};
    HistoryTold told;
    told.failure = failure_of(call, dir);
    if (call.dropped_entries != 0)
        told.dropped = {{"file", (std::filesystem::path(dir) / XVPD_HISTORY_FILE_NAME).string()},
                        {"entries", call.dropped_entries}};
    return told;
}

void warn_history(const HistoryTold &told) {
    if (!told.dropped.is_null())
        std::cerr << "vpdctl: the change history " << told.dropped["file"].get<std::string>() << " dropped its "
                  << told.dropped["entries"].get<uint64_t>()
                  << " oldest entries to keep within its bound ('vpdctl history' tells from when it is complete)\n";
    const nlohmann::json &failure = told.failure;
    if (failure.is_null()) return;
    std::cerr << "vpdctl: warning: the change history " << failure["file"].get<std::string>() << ": "
              << failure["what"].get<std::string>();
    if (!failure["error"].get<std::string>().empty()) std::cerr << " (" << failure["error"].get<std::string>() << ")";
    std::cerr << "; " << failure["missed_changes"].get<uint64_t>() << " changes of this call not recorded\n";
}

void write_store_as_of(const Options &options, const std::string &time, const char *option,
                       const std::filesystem::path &into) {
    const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t at = parse_history_time(time, option, now_us);
    select_store(options, StoreUse::Keep);
    const std::string dir = store_dir(options, StoreUse::Keep);
    std::error_code ec;
    std::filesystem::create_directories(into, ec);
    XVPD_HISTORY_AS_OF result{};
    const int32_t rc = xvpd_store_history_as_of(library_store(), at, into.c_str(), &result);
    switch (rc) {
    case XVPD_HISTORY_OK: return;
    case XVPD_HISTORY_ABSENT:
        throw StoreError(kExitNonFatal, dir + " keeps no change history: no store of another time can be given");
    case XVPD_HISTORY_TOO_OLD:
        throw StoreError(kExitNonFatal, "the change history of " + dir + " gives the store from " +
                                            history_time_text(result.oldest_us) + " on, not at " +
                                            history_time_text(at) + ": " +
                                            std::string(result.why, strnlen(result.why, sizeof result.why)));
    case XVPD_HISTORY_LOCKED: throw StoreError(kExitLocked, "the store could not be locked");
    default:
        throw StoreError(kExitHard, "the store as it stood at " + history_time_text(at) +
                                        " could not be made from the change history of " + dir);
    }
}

void aim_at_store_as_of(Context &ctx, const std::string &time) {
    if (time.empty()) return;
    ctx.as_of_store = std::make_shared<ScratchDir>("vpdctl-as-of");
    const std::filesystem::path copy = ctx.as_of_store->path() / "store";
    write_store_as_of(ctx.options, time, "--as-of", copy);
    ctx.options.dir = copy.string();
}

}  // namespace vpdctl
