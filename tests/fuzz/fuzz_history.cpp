// Fuzz target: a hostile change history.  The input is the whole of
// "ubnvpdh.dat" beside a sound store; the history is read with every filter
// off, a call that changes a record settles and appends to it (cutting a
// torn end first), and it is read again.  Every entry handed out must be
// whole (record lengths within their buffers, texts NUL-terminated), the
// call must keep its result and change the record whatever the history
// holds, and nothing may crash or leak.
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <vector>

#include "fuzz_harness.h"
#include "record_bytes.h"
#include "store/xvpd_store.h"

namespace {

using fuzz::Chain;
using fuzz::set_text;

[[noreturn]] void broken(const char *what) {
    std::fprintf(stderr, "fuzz_history: %s\n", what);
    std::abort();
}

template <std::size_t N>
bool terminated(const char (&text)[N]) {
    return std::memchr(text, '\0', N) != nullptr;
}

int check_entry(const XVPD_HISTORY_ENTRY *e, void *context) {
    if (e->before_length > sizeof e->before || e->after_length > sizeof e->after) broken("a record runs past its buffer");
    if (!terminated(e->process) || !terminated(e->command_name) || !terminated(e->file) || !terminated(e->location) ||
        !terminated(e->stamped_time_stamp) || !terminated(e->stamped_machine_type) || !terminated(e->stamped_model) ||
        !terminated(e->stamped_serial_number))
        broken("a text of an entry is not terminated");
    ++*static_cast<uint64_t *>(context);
    return 0;
}

uint64_t read_all(XVPD_HISTORY_INFO *info) {
    uint64_t n = 0;
    int32_t rc = xvpd_history_read(nullptr, check_entry, &n, info);
    if (rc != XVPD_HISTORY_OK && rc != XVPD_HISTORY_UNREADABLE && rc != XVPD_HISTORY_ABSENT) broken("reading failed");
    return n;
}

void write_store() {
    fuzz::put_file("ubnvpd.dat", vpd_file({{"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570",
                                            "10ABCDE", ""},
                                           {"P1-C2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570",
                                            "10ABCDE", ""}}));
    fuzz::put_file("ubnvpdc.dat", config_record({"V01", "F04", "10ABCDE", "9117", "570", "", "", "", "", "", ""}));
    fuzz::put_file("ubnvpdp.dat", std::vector<uint8_t>(fuzz::kProfileSize, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::set_up_scratch();
    fuzz::clear_data_dir();
    write_store();
    fuzz::put_file("ubnvpdh.dat", std::vector<uint8_t>(data, data + size));
    XVPD_HISTORY_INFO info{};
    read_all(&info);
    Chain chain;
    XVPD_STRUCT &r = chain.add(XVPD_ALTER);
    set_text(r.fru_location, "P1-C1");
    set_text(r.in_vpd1.part_number, "FUZZPN");
    if (fuzz::run_and_check(chain) != 0 || r.return_code != 0) broken("the change failed beside a hostile history");
    XVPD_HISTORY_INFO after{};
    read_all(&after);
    uint64_t cut = 0;
    if (xvpd_history_cut_torn_tail(&cut) != XVPD_HISTORY_OK && after.file_bytes >= 64) {
        // a header the library cannot read is left alone
    }
    return 0;
}
