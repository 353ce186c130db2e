// The fault points of the services: each looks its call up in the fault
// table and does what the entry asks (fail, kill, cut the power, tear or
// shorten a write, skip a sync), and traces it.  Also the C interface of
// xplat_faults.h.  Built only with fault injection.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "fault_points.h"
#include "fault_table.h"
#include "xplat_faults.h"
#include "xplat_internal.h"
#include "xtr.h"

namespace {

using xplat::FaultAction;
using xplat::FaultHit;

void trace_hit(const FaultHit &hit, const char *op, const char *file) {
    xtr_trace("XPLAT  F: fault at %s of %s, call %llu (entry %s): %s", op, file,
              static_cast<unsigned long long>(hit.call), hit.entry.c_str(), xplat::fault_action_name(hit.action));
}

// Kills the process for a crash or a power cut (after the cut) and for a
// tear of a call that does not write; returns otherwise.
void die_if_asked(const FaultHit &hit, bool writes) {
    if (hit.action == FaultAction::PowerCut) xplat::power_cut();
    if (hit.action == FaultAction::Crash || hit.action == FaultAction::PowerCut) xplat::die_of_fault();
    if (hit.action == FaultAction::Tear && !writes) xplat::die_of_fault();
}

const char *first_name(const char *const *files, size_t nfiles) {
    return nfiles > 0 && files[0] != nullptr ? files[0] : "-";
}

}  // namespace

namespace xplat {

[[noreturn]] void die_of_fault() {
    std::fflush(stdout);
    std::fflush(stderr);
    kill(getpid(), SIGKILL);
    _exit(137);  // not reached
}

bool fault_hit_files(const char *op, const char *const *files, size_t nfiles, int32_t *ret_code) {
    FaultHit hit;
    if (!find_fault(op, files, nfiles, &hit)) return false;
    trace_hit(hit, op, first_name(files, nfiles));
    die_if_asked(hit, false);
    fail(ret_code, hit.ret_code);  // no system error behind an injected fault
    return true;
}

bool fault_hit(const char *op, const char *file, int32_t *ret_code) {
    const char *files[1] = {file};
    return fault_hit_files(op, files, 1, ret_code);
}

bool named_fault_hit(const char *op, const char *file, int32_t *ret_code) {
    const char *files[1] = {file};
    FaultHit hit;
    if (!find_step_fault(op, files, 1, &hit)) return false;
    trace_hit(hit, op, first_name(files, 1));
    die_if_asked(hit, false);
    fail(ret_code, hit.ret_code);
    return true;
}

// Returns only for a failure, a tear or a short write.
WriteFault write_fault_hit(const char *op, const char *file, int32_t *ret_code) {
    const char *files[1] = {file};
    FaultHit hit;
    if (!find_fault(op, files, 1, &hit)) return WriteFault::None;
    trace_hit(hit, op, first_name(files, 1));
    die_if_asked(hit, true);
    if (hit.action == FaultAction::Tear) return WriteFault::Tear;
    fail(ret_code, hit.ret_code);
    return hit.action == FaultAction::Short ? WriteFault::Short : WriteFault::Fail;
}

// "nosync" tells nobody: the step succeeds without its system call, and the
// ledger hears nothing of it.
SyncFault sync_fault_hit(const char *op, const char *const *files, size_t nfiles, int32_t *ret_code) {
    FaultHit hit;
    if (!find_step_fault(op, files, nfiles, &hit)) return SyncFault::None;
    trace_hit(hit, op, first_name(files, nfiles));
    die_if_asked(hit, false);
    if (hit.action == FaultAction::NoSync) return SyncFault::Skip;
    fail(ret_code, hit.ret_code);
    return SyncFault::Fail;
}

}  // namespace xplat

extern "C" XPLAT_API int xplat_fault_hit(const char *op, const char *file, int32_t *ret_code) {
    return xplat::fault_hit(op, file, ret_code) ? 1 : 0;
}

// The environment is left as it is: other threads may be reading it.
extern "C" XPLAT_API void xplat_faults_set(const char *setting) {
    xplat::set_fault_table(setting);  // the counters start again, even for the same value
    xplat::ledger_reread_setting();
}

extern "C" XPLAT_API uint64_t xplat_faults_calls(void) { return xplat::fault_table_calls(); }

extern "C" XPLAT_API uint64_t xplat_faults_fired(void) { return xplat::fault_table_fired(); }
