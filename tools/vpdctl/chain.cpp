#include <cstring>
#include <set>

#include "vpdctl.h"

namespace vpdctl {
namespace {

// From the command list's own column.
bool changes(int32_t command) {
    switch (command) {
#define VPDCTL_COMMAND_CHANGES(name, code, changing) \
    case name: return (changing) != 0;
        XVPD_COMMANDS_CHANGES(VPDCTL_COMMAND_CHANGES)
#undef VPDCTL_COMMAND_CHANGES
    default: return false;
    }
}

bool works_on_vpd_file(int32_t command) {
    static const std::set<int32_t> kVpd = {
        XVPD_REQUEST, XVPD_ALTER, XVPD_ALTER_NULL, XVPD_MOVE, XVPD_SEARCH_CCIN, XVPD_SEARCH_PN,
        XVPD_SEARCH_LOCATION, XVPD_SEARCH_MACHINE_TYPE, XVPD_DELETE, XVPD_DELETE_ALL, XVPD_DELETE_CCIN,
        XVPD_UPDATE_COMMON, XVPD_FIX_COMMON, XVPD_CLEANUP_VPD};
    return kVpd.count(command) != 0;
}

}  // namespace

bool command_changes(int32_t command) { return changes(command); }

// The returned reference stays good while the chain grows, because the vector holds pointers and
// the records never move.
XVPD_STRUCT &Chain::add(int32_t command, Results results) {
    auto *record = new XVPD_STRUCT;
    // Also leaves next null, which ends the list at the newest record.
    std::memset(record, 0, sizeof *record);
    record->command = command;
    record->return_code = kNotProcessed;
    if (!records_.empty()) records_.back()->next = record;
    records_.push_back(record);
    results_.push_back(std::move(results));
    commands_.push_back(command);
    hidden_.push_back(false);
    return *record;
}

XVPD_STRUCT &Chain::add_hidden(int32_t command) {
    XVPD_STRUCT &record = add(command);
    hidden_.back() = true;
    return record;
}

XVPD_STRUCT *Chain::head() { return records_.empty() ? nullptr : records_.front(); }

bool Chain::changes_store() const {
    for (int32_t command : commands_)
        if (changes(command)) return true;
    return false;
}

bool Chain::changes_file(std::size_t i) const { return changes(commands_[i]); }

// For XVPD_ALTER followed by XVPD_REQUEST, index 0 gives false, though changes_store gives true.
bool Chain::changes_store_after(std::size_t i) const {
    for (std::size_t k = i + 1; k < commands_.size(); ++k)
        if (changes(commands_[k])) return true;
    return false;
}

// Differs from changes_store: XVPD_CONFIG_ALTER alone changes the store but gives false here.
bool Chain::needs_vpd_file() const {
    for (int32_t command : commands_)
        if (works_on_vpd_file(command)) return true;
    return false;
}

Chain::~Chain() {
    for (XVPD_STRUCT *r : records_) delete r;
}

}  // namespace vpdctl
