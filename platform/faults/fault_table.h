// The fault table behind XPLAT_FAULTS: its entries, which calls they hit and
// the counters.  The lowest layer of fault injection: it decides, and the
// fault points (fault_points.h) act.  Built only with fault injection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xplat {

enum class FaultAction { Fail, Crash, PowerCut, Tear, Short, NoSync };

// What a call that an entry hits is to do.
struct FaultHit {
    FaultAction action = FaultAction::Fail;
    int32_t ret_code = 0;
    uint64_t call = 0;      // the call's number among every operation (for a step: the last one)
    std::string entry;      // the entry, as written
};

// A service operation: counted among every operation, and looked up in the
// table (an entry for its name or for "*").  True when an entry hits it.
bool find_fault(const char *op, const char *const *files, size_t nfiles, FaultHit *hit);

// A step inside an operation (the syncs): hit only by entries that name it,
// and not counted among every operation.
bool find_step_fault(const char *op, const char *const *files, size_t nfiles, FaultHit *hit);

// Replaces the table by the entries of `setting` (null: none); the counters
// start again.
void set_fault_table(const char *setting);

uint64_t fault_table_calls();
uint64_t fault_table_fired();

const char *fault_action_name(FaultAction action);

}  // namespace xplat
