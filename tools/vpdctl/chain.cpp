#include <cstring>

#include "vpdctl.h"

namespace vpdctl {

XVPD_STRUCT &Chain::add(int32_t command, Results results) {
    auto *record = new XVPD_STRUCT;
    std::memset(record, 0, sizeof *record);
    record->command = command;
    record->return_code = kNotProcessed;
    if (!records_.empty()) records_.back()->next = record;
    records_.push_back(record);
    results_.push_back(std::move(results));
    commands_.push_back(command);
    return *record;
}

XVPD_STRUCT *Chain::head() { return records_.empty() ? nullptr : records_.front(); }

Chain::~Chain() {
    for (XVPD_STRUCT *r : records_) delete r;
}

}  // namespace vpdctl
