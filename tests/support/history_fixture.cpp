#include "history_fixture.h"

int32_t HistoryStoreTest::alter(const std::string &location, const std::string &pn) {
    chain_.clear();
    XVPD_STRUCT &r = add_record(XVPD_ALTER);
    set_text(r.fru_location, location);
    set_text(r.in_vpd1.part_number, pn);
    set_text(r.in_vpd1.time_stamp, "20261224000000");
    const int32_t rc = xvpd_mgr(chain_head());
    xvpd_free(chain_head());
    return rc;
}

int32_t HistoryStoreTest::delete_every_record() {
    chain_.clear();
    add_record(XVPD_DELETE_ALL);  // no location: every record
    const int32_t rc = xvpd_mgr(chain_head());
    xvpd_free(chain_head());
    return rc;
}

std::vector<XVPD_HISTORY_ENTRY> HistoryStoreTest::entries(const XVPD_HISTORY_FILTER *filter, XVPD_HISTORY_INFO *info,
                                                     int32_t *rc) {
    std::vector<XVPD_HISTORY_ENTRY> out;
    const int32_t r = xvpd_history_read(
        filter,
        [](const XVPD_HISTORY_ENTRY *e, void *context) {
            static_cast<std::vector<XVPD_HISTORY_ENTRY> *>(context)->push_back(*e);
            return 0;
        },
        &out, info);
    if (rc != nullptr) *rc = r;
    return out;
}
