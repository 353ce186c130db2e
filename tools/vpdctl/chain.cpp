#include <cstring>

#include "vpdctl.h"

namespace vpdctl {

XVPD_STRUCT &Chain::add(int32_t command) {
    auto *record = new XVPD_STRUCT;
    std::memset(record, 0, sizeof *record);
    record->command = command;
    if (!records_.empty()) records_.back()->next = record;
    records_.push_back(record);
    return *record;
}

XVPD_STRUCT *Chain::head() { return records_.empty() ? nullptr : records_.front(); }

Chain::~Chain() {
    for (XVPD_STRUCT *r : records_) delete r;
}

int32_t Chain::call() { return xvpd_mgr(head()); }

}  // namespace vpdctl
