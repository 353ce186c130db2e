#include "cases.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "floor.h"
#include "posix_file.h"
#include "xplat_settings.h"

namespace bench {

namespace {

constexpr char kAddedLocation[] = "U0.1-P9-C00000";

XVPD_STRUCT interface_record(int32_t command, const std::string &location) {
    XVPD_STRUCT rec;
    // Zeroed as a whole, so that every field a case does not set reaches xvpd_mgr as zero bytes;
    // callers add their further inputs afterwards.
    std::memset(&rec, 0, sizeof rec);
    rec.command = command;
    set_text(rec.fru_location, sizeof rec.fru_location, location);
    return rec;
}

// Success needs both the function's return value and the code left in the record.
bool call_ok(XVPD_STRUCT &rec) { return xvpd_mgr(&rec) == 0 && rec.return_code == XVPD_RC_OK; }

// A search through xvpd_mgr that finds `expected` records; its results are
// given back at once.
bool search_finds(XVPD_STRUCT &rec, long expected) {
    // The verdict is taken before xvpd_free, and the release also runs when a check failed. It
    // belongs to the timed command.
    bool ok = call_ok(rec) && rec.search_count == expected && rec.search_results != nullptr;
    xvpd_free(&rec);
    return ok;
}

std::size_t vpd_file_size(const Store &store) {
    std::error_code ec;
    auto size = std::filesystem::file_size(store.path(kVpdFile), ec);
    // On an error file_size gives a huge value, not zero, so the error code decides; 0 then fails
    // the size checks of the add and the move.
    return ec ? 0 : static_cast<std::size_t>(size);
}

// The base of every case: the store, its SQLite twin and the locations used.
class StoreCase : public Case {
protected:
    // The store must hold at least one record. With 65535 records the last index is 65534 and the
    // middle one 65535 / 2 = 32767. A front-to-back search for the last location has to pass over
    // all the other records.
    StoreCase(Store &store, SqliteTwin &twin)
        : store_(store), twin_(twin), last_(location_of(store.records() - 1)),
          middle_(location_of(store.records() / 2)) {}
    Store &store_;
    SqliteTwin &twin_;
    const std::string last_;
    const std::string middle_;
    // Output of the twin's scans, held in the case instead of being made anew in each run.
    std::vector<XVPD_VPD_RECORD> rows_;
};

// ---- reads -----------------------------------------------------------------

class Request : public StoreCase {
public:
    Request(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_REQUEST, last_);
        return call_ok(rec) && std::strcmp(rec.out_vpd1.part_number, expected_part()) == 0;
    }
    // Comparing the index also catches a failed read, which comes back as -1.
    bool floor() override { return floor_find_location(store_, last_) == store_.records() - 1; }
    bool sqlite() override {
        XVPD_STRUCT rec = interface_record(XVPD_REQUEST, last_);
        // The twin's answer is read from the same output field as the command's, so one expected
        // text serves both.
        return twin_.lookup(last_, rec) && std::strcmp(rec.out_vpd1.part_number, expected_part()) == 0;
    }

private:
    // Taken from the original image in memory and not from the file, so the check does not depend
    // on what the step itself read.
    const char *expected_part() const {
        return record_at(store_.original(), store_.records() - 1)->part_number;
    }
};

class SearchLocation : public StoreCase {
public:
    SearchLocation(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_SEARCH_LOCATION, "*");
        return search_finds(rec, store_.records());
    }
    // The floor counts records with a non-empty location, so the totals agree only while every
    // record in the file has one.
    bool floor() override { return floor_count_all(store_) == store_.records(); }
    bool sqlite() override { return twin_.scan_all(rows_) == store_.records(); }
};

class SearchCcin : public StoreCase {
public:
    SearchCcin(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_SEARCH_CCIN, "");
        // The search key travels in the ccin field; the location stays empty.
        set_text(rec.ccin, sizeof rec.ccin, kRareCcin);
        return search_finds(rec, expected());
    }
    bool floor() override { return floor_count_ccin(store_, kRareCcin) == expected(); }
    bool sqlite() override { return twin_.scan_ccin(kRareCcin, rows_) == expected(); }

private:
    // Worked out from the record count alone, so command, floor and twin are each held to a number
    // that none of them produced.
    long expected() const { return rare_ccin_count(store_.records()); }
};

class ConfigRequest : public StoreCase {
public:
    ConfigRequest(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_CONFIG_REQUEST, "");
        return call_ok(rec) && std::strcmp(rec.out_config.machine_type, "9406") == 0;
    }
    // The floor only proves that the bytes can be read; unlike the other two steps it does not
    // look at the contents.
    bool floor() override { return floor_read_record(store_, kConfigFile, kConfigSize); }
    bool sqlite() override {
        XVPD_CONFIG_IMAGE out;
        // out is not initialised, so the comparison must stay behind the && that follows a
        // successful read.
        return twin_.read_config(out) && std::strcmp(out.machine_type, "9406") == 0;
    }
};

class ProfileRequest : public StoreCase {
public:
    ProfileRequest(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_PROFILE_REQUEST, "");
        return call_ok(rec) && std::strcmp(rec.out_profile.field_36, "Customer name") == 0;
    }
    // The size must stay within the 1024-byte buffer of floor_read_record, which returns false for
    // a longer one.
    bool floor() override { return floor_read_record(store_, kProfileFile, kProfileSize); }
    bool sqlite() override {
        XVPD_PROFILE_IMAGE out;
        return twin_.read_profile(out) && std::strcmp(out.field_36, "Customer name") == 0;
    }
};

// ---- changes of one record ---------------------------------------------------

// Each run stores the other of two part numbers in the last record, so that
// every alter carries new data and writes the record in place.
class AlterInPlace : public StoreCase {
public:
    AlterInPlace(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_ALTER, last_);
        set_text(rec.in_vpd1.part_number, sizeof rec.in_vpd1.part_number, next_part());
        return call_ok(rec);
    }
    bool floor() override {
        // Starts from the original last record because the floor finds its target by the location
        // inside the record. Only the part number and the time stamp differ from the original.
        XVPD_VPD_RECORD r = *record_at(store_.original(), store_.records() - 1);
        set_text(r.part_number, sizeof r.part_number, next_part());
        set_text(r.time_stamp, sizeof r.time_stamp, "20261224120000");
        return floor_write_in_place(store_, r);
    }
    bool sqlite() override { return twin_.update_part_number(last_, next_part(), "20261224120000") == 1; }

private:
    // One counter serves all three steps: call 1 gives ALTERED1, call 2 ALTERED2. When command,
    // floor and sqlite run in turn, the command gets calls 1, 4 and 7, which still alternate. An
    // even number of calls per round would hand each step the same text every time.
    const char *next_part() { return (++runs_ & 1) != 0 ? "ALTERED1" : "ALTERED2"; }
    unsigned runs_ = 0;
};

// A record for a location that the file does not hold, appended at its end.
class AlterAdd : public StoreCase {
public:
    AlterAdd(Store &store, SqliteTwin &twin) : StoreCase(store, twin), added_(new_record()) {}
    // The location must be absent again before each run; a record left by an earlier run would be
    // found, and the file would not grow.
    bool before_command() override { return store_.restore_vpd(); }
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_ALTER, kAddedLocation);
        record_to_images(added_, rec.in_vpd1, rec.in_vpd2);
        // Growth by exactly one record tells an append from a change in place.
        return call_ok(rec) && vpd_file_size(store_) == store_.original().size() + kRecordSize;
    }
    bool before_floor() override { return store_.restore_vpd(); }
    bool floor() override { return floor_append(store_, added_); }
    // Zero removed rows is fine here, since before the first run there is nothing to remove; only
    // a negative result fails.
    bool before_sqlite() override { return twin_.remove(kAddedLocation) >= 0; }
    bool sqlite() override { return twin_.insert(added_, -1) == 1; }

private:
    static XVPD_VPD_RECORD new_record() {
        // The record is copied out within this one expression, so nothing refers to the one-record
        // image afterwards.
        XVPD_VPD_RECORD r = *record_at(vpd_image(1), 0);
        set_text(r.fru_loc, sizeof r.fru_loc, kAddedLocation);
        set_text(r.part_number, sizeof r.part_number, "ADDED01");
        return r;
    }
    const XVPD_VPD_RECORD added_;
};

// ---- rewrites of the whole file ------------------------------------------------

class Delete : public StoreCase {
public:
    Delete(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool before_command() override { return store_.restore_vpd(); }
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_DELETE, middle_);
        return call_ok(rec) && vpd_file_size(store_) == store_.original().size() - kRecordSize;
    }
    bool before_floor() override { return store_.restore_vpd(); }
    bool floor() override {
        // Byte offset of the middle record: with 65535 records of 129 bytes, 32767 * 129 =
        // 4226943.
        const std::size_t at = store_.records() / 2 * kRecordSize;
        return floor_rewrite(store_, [at](uint8_t *image, std::size_t length) {
            // Closes the gap by shifting the tail down one record. The ranges overlap, hence
            // memmove. In the full file the tail is 8454015 - 4226943 - 129 = 4226943 bytes, or
            // 32767 records.
            std::memmove(image + at, image + at + kRecordSize, length - at - kRecordSize);
            return length - kRecordSize;
        });
    }
    bool before_sqlite() override {
        // Puts the row back only if the last sqlite step removed it, so the first run inserts no
        // duplicate. The row returns with its old sequence number.
        if (!removed_) return true;
        removed_ = false;
        const long seq = store_.records() / 2;
        return twin_.insert(*record_at(store_.original(), seq), seq) == 1;
    }
    // The comparison binds before the assignment: removed_ becomes true only when exactly one row
    // went, and that is also the step's result.
    bool sqlite() override { return (removed_ = twin_.remove(middle_) == 1); }

private:
    bool removed_ = false;
};

// The middle location becomes "U0.1-P1-X....": a text of the same length.
class Move : public StoreCase {
public:
    // The base class is constructed first, so middle_ is ready when moved_ is derived from it.
    Move(Store &store, SqliteTwin &twin) : StoreCase(store, twin), moved_(moved_location(middle_)) {}
    bool before_command() override { return store_.restore_vpd(); }
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_MOVE, middle_);
        set_text(rec.new_fru_location, sizeof rec.new_fru_location, moved_);
        return call_ok(rec) && vpd_file_size(store_) == store_.original().size();
    }
    bool before_floor() override { return store_.restore_vpd(); }
    bool floor() override {
        return floor_rewrite(store_, [this](uint8_t *image, std::size_t length) {
            auto *rec = reinterpret_cast<XVPD_VPD_RECORD *>(image);
            // Visits every record and does not stop at the first hit, as the replacement applies
            // to all rows.
            for (std::size_t i = 0; i < length / kRecordSize; ++i) replace_in(rec[i].fru_loc);
            return length;
        });
    }
    // Runs the replacement backwards. Before the first run no row holds the moved text, so a count
    // of zero is accepted.
    bool before_sqlite() override { return twin_.replace_location(moved_, middle_) >= 0; }
    bool sqlite() override { return twin_.replace_location(middle_, moved_) == 1; }

private:
    static std::string moved_location(std::string location) {
        // Changes the first 'C', which the location must contain; "U0.1-P1-C00007" would become
        // "U0.1-P1-X00007".
        location[location.find('C')] = 'X';
        return location;
    }
    void replace_in(char *fru_loc) const {
        // The search ends at the first zero byte or after 26 bytes, so a field without a
        // terminator is not overrun. It respects case and takes the first occurrence only.
        char *at = static_cast<char *>(memmem(fru_loc, strnlen(fru_loc, 26), middle_.data(), middle_.size()));
        // Old and new text have equal length, so the copy overwrites just the match and leaves the
        // rest of the field alone.
        if (at != nullptr) std::memcpy(at, moved_.data(), moved_.size());
    }
    const std::string moved_;
};

// Every record gets the configuration's machine type, model and serial
// number and the time of the change.
class UpdateCommon : public StoreCase {
public:
    UpdateCommon(Store &store, SqliteTwin &twin) : StoreCase(store, twin) {}
    bool before_command() override { return store_.restore_vpd(); }
    bool command() override {
        XVPD_STRUCT rec = interface_record(XVPD_UPDATE_COMMON, "");
        // The command reports in search_count how many records it changed, and that has to be all
        // of them.
        return call_ok(rec) && rec.search_count == static_cast<int32_t>(store_.records());
    }
    bool before_floor() override { return store_.restore_vpd(); }
    bool floor() override {
        return floor_rewrite(store_, [](uint8_t *image, std::size_t length) {
            auto *rec = reinterpret_cast<XVPD_VPD_RECORD *>(image);
            for (std::size_t i = 0; i < length / kRecordSize; ++i) stamp(rec[i]);
            return length;
        });
    }
    bool sqlite() override {
        // The twin has no set-up step here; the serial number alternates instead, SN99 on odd runs
        // and SN98 on even ones, so each update carries new data.
        const char *serial = (++runs_ & 1) != 0 ? "SN99" : "SN98";
        return twin_.update_common("20261224120000", "9406", "520", serial) == store_.records();
    }

private:
    static void stamp(XVPD_VPD_RECORD &r) {
        set_text(r.time_stamp, sizeof r.time_stamp, "20261224120000");
        set_text(r.machine_type, sizeof r.machine_type, "9406");
        set_text(r.model, sizeof r.model, "520");
        set_text(r.serial_number, sizeof r.serial_number, "SN99");
    }
    unsigned runs_ = 0;
};

// ---- tracing on -------------------------------------------------------------------

// The lookup with every line traced to a file in the store directory.  The
// floor's lines are those of one traced call, taken from its trace file.
class TracedRequest : public Request {
public:
    TracedRequest(Store &store, SqliteTwin &twin, bool unbuffered = false)
        : Request(store, twin), trace_(store.path(kTraceFile)),
          floor_out_(store.path("floor-trace.log"), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND) {
        setenv("XTR_FILE", trace_.c_str(), 1);
        if (unbuffered) setenv("XTR_UNBUFFERED", "1", 1);
        xplat_settings_reread();
        if (before_command() && Request::command()) texts_ = trace_texts(trace_);
    }
    ~TracedRequest() override {
        unsetenv("XTR_FILE");
        xplat_settings_reread();
    }
    bool before_command() override {
        std::error_code ec;
        std::filesystem::remove(trace_, ec);
        std::filesystem::remove(trace_ + ".1", ec);
        return true;
    }
    bool command() override {
        bool ok = Request::command();
        bytes_ = file_bytes(trace_) + file_bytes(trace_ + ".1");
        return ok && !texts_.empty();
    }
    bool before_floor() override { return floor_out_.ok() && ftruncate(floor_out_.fd(), 0) == 0; }
    bool floor() override { return floor_traced_find(store_, last_, texts_, floor_out_.fd()); }
    uint64_t trace_bytes() const override { return bytes_; }

private:
    static uint64_t file_bytes(const std::string &path) {
        std::error_code ec;
        auto n = std::filesystem::file_size(path, ec);
        // A file that does not exist counts as 0 bytes, which is normal for the ".1" file.
        return ec ? 0 : n;
    }
    const std::string trace_;
    PosixFile floor_out_;
    std::vector<std::string> texts_;
    uint64_t bytes_ = 0;
};

// The same with XTR_UNBUFFERED set: one append per line, as for chasing a
// crash.  The floor stays the one write of the buffered case.
class UnbufferedTracedRequest : public TracedRequest {
public:
    UnbufferedTracedRequest(Store &store, SqliteTwin &twin) : TracedRequest(store, twin, true) {}
    ~UnbufferedTracedRequest() override {
        unsetenv("XTR_UNBUFFERED");
        xplat_settings_reread();
    }
};

// Each instantiation has the same signature whatever C is, so its address fits the plain function
// pointer in CaseInfo.
template <class C>
std::unique_ptr<Case> make(Store &store, SqliteTwin &twin) {
    return std::make_unique<C>(store, twin);
}

constexpr const char *kReadFloor = "open, read the whole file into an aligned buffer, scan, close";
constexpr const char *kRewriteFloor = "read once, write a temporary file once, rename it over the file";

}  // namespace

const std::vector<CaseInfo> &case_table() {
    // Built on the first call and kept until the program ends, so pointers from find_case() stay
    // valid. The two flags in each row are traced and adds_record, in that order.
    static const std::vector<CaseInfo> table = {
        {"request", "XVPD_REQUEST, last location", kReadFloor, "indexed point lookup", false, false,
         make<Request>},
        {"search_location", "XVPD_SEARCH_LOCATION \"*\"", kReadFloor, "full scan, every row copied out", false,
         false, make<SearchLocation>},
        {"search_ccin", "XVPD_SEARCH_CCIN, 1% match", kReadFloor, "full scan, matching rows copied out", false,
         false, make<SearchCcin>},
        {"config_request", "XVPD_CONFIG_REQUEST", "open, read 77 bytes, close", "point lookup of the one row",
         false, false, make<ConfigRequest>},
        {"profile_request", "XVPD_PROFILE_REQUEST", "open, read 611 bytes, close", "point lookup of the one row",
         false, false, make<ProfileRequest>},
        {"alter", "XVPD_ALTER in place", "the read floor plus one 129-byte write in place", "one-row update",
         false, false, make<AlterInPlace>},
        {"alter_add", "XVPD_ALTER of a new location", "the read floor plus one 129-byte append",
         "one-row insert", false, true, make<AlterAdd>},
        {"delete", "XVPD_DELETE", kRewriteFloor, "one-row delete", false, false, make<Delete>},
        {"move", "XVPD_MOVE", kRewriteFloor, "replace over all rows", false, false, make<Move>},
        {"update_common", "XVPD_UPDATE_COMMON", kRewriteFloor, "update of all rows", false, false,
         make<UpdateCommon>},
        {"request_traced", "XVPD_REQUEST, tracing on",
         "the read floor plus the same lines formatted in memory and written with one write",
         "indexed point lookup", true, false, make<TracedRequest>},
        {"request_unbuffered", "XVPD_REQUEST, tracing on, one write per line (XTR_UNBUFFERED)",
         "that of the traced lookup", "indexed point lookup", true, false, make<UnbufferedTracedRequest>},
    };
    return table;
}

// The name must match exactly, including case; an unknown one gives nullptr, which the caller has
// to test.
const CaseInfo *find_case(const std::string &name) {
    for (const CaseInfo &c : case_table()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

}  // namespace bench
