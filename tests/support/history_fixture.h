// Test fixture for the change history: a store directory (as StoreTest) and
// the calls the history tests make over and over, an alter of one record's
// part number, a delete of every record, and the entries the history holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/xvpd_store.h"
#include "store_fixture.h"

class HistoryStoreTest : public StoreTest {
protected:
    // An alter of the record at `location` to part number `pn`, stamped
    // 20261224000000; the chain stays in chain_ for its return codes.
    int32_t alter(const std::string &location, const std::string &pn);
    int32_t delete_every_record();

    // The entries the history shows through `filter`, oldest first; the read's
    // code in *rc and its summary in *info when asked.
    static std::vector<XVPD_HISTORY_ENTRY> entries(const XVPD_HISTORY_FILTER *filter = nullptr,
                                                   XVPD_HISTORY_INFO *info = nullptr, int32_t *rc = nullptr);
};
