// Import and the reading of records through the C interface: a new store
// made of exactly the bytes given, a merge by location, the refusals, and
// the records of a file read one by one.
#include "store_api.h"

namespace {

// The division drops a partial record at the end. The copy needs XVPD_VPD_RECORD to be exactly 129
// bytes, the size of a record in the file.
std::vector<XVPD_VPD_RECORD> records_of(const Bytes &file) {
    std::vector<XVPD_VPD_RECORD> out(file.size() / 129);
    std::memcpy(out.data(), file.data(), out.size() * 129);
    return out;
}

const Bytes kRecords = vpd_file({
    {"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""},
    {"P1-C2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},
});

class StoreImportTest : public StoreApiTest {
protected:
    // The result points into the caller's vector and owns nothing, so the vector must outlive the
    // import call and not grow in between. The other fields are zero, which stands for no
    // configuration, no profile and no trailing bytes.
    XVPD_STORE_IMPORT import_of(const std::vector<XVPD_VPD_RECORD> &records) const {
        XVPD_STORE_IMPORT in{};
        in.records = records.data();
        in.count = static_cast<uint32_t>(records.size());
        return in;
    }
};

TEST_F(StoreImportTest, ANewStoreHoldsExactlyTheBytesGiven) {
    fs::path fresh = dir() / "fresh";
    XVPD_STORE *other = nullptr;
    ASSERT_EQ(xvpd_store_open(fresh.c_str(), nullptr, &other), XVPD_STORE_OK);
    auto records = records_of(kRecords);
    // These two are passed without a length, so the arrays must have the full 77 and 611 bytes
    // that the import reads; the trailing bytes carry their own length.
    const Bytes config(77, 'c'), profile(611, 'p');
    const uint8_t tail[] = {'T', 'A'};
    XVPD_STORE_IMPORT in = import_of(records);
    in.config = config.data();
    in.profile = profile.data();
    in.trailing = tail;
    in.trailing_length = 2;
    XVPD_STORE_IMPORTED out{};
    ASSERT_EQ(xvpd_store_import(other, &in, 0, &out), XVPD_STORE_OK) << xvpd_store_message(other);
    xvpd_store_close(other);
    EXPECT_EQ(out.created, 1);
    EXPECT_EQ(out.added, 2u);
    EXPECT_EQ(out.config, XVPD_IMPORT_ADDED);
    Bytes vpd = kRecords;
    // Two records of 129 and the tail make 260 bytes. In a new store the reserve is written with
    // the same bytes, tail included, whereas a merge leaves the reserve alone.
    vpd.insert(vpd.end(), tail, tail + 2);
    auto in_fresh = [&](const char *name) {
        std::ifstream f(fresh / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(in_fresh("ubnvpd.dat"), vpd);
    EXPECT_EQ(in_fresh("ubnvpdf.dat"), vpd);
    EXPECT_EQ(in_fresh("ubnvpdc.dat"), config);
    EXPECT_EQ(in_fresh("ubnvpdp.dat"), profile);
}

TEST_F(StoreImportTest, AMergeReplacesByLocationAndAppendsTheRest) {
    write_sample_store();
    Bytes before = read_file("ubnvpd.dat");
    // The last entry has the location of the first and would overwrite it if deleted records were
    // not skipped.
    auto records = records_of(vpd_file({
        {"p1-c1", "99R9999"},                           // changed, case aside
        {"P1-C2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},  // unchanged
        {"P7", "NEW"},                                  // added
        {"P1-C1", "deleted"},                           // skipped
    }));
    XVPD_STORE_IMPORT in = import_of(records);
    XVPD_STORE_IMPORTED out{};
    ASSERT_EQ(xvpd_store_import(store_, &in, XVPD_IMPORT_DRY_RUN, &out), XVPD_STORE_OK);
    EXPECT_EQ(read_file("ubnvpd.dat"), before) << "a dry run changes nothing";
    ASSERT_EQ(xvpd_store_import(store_, &in, 0, &out), XVPD_STORE_OK) << xvpd_store_message(store_);
    EXPECT_EQ(out.created, 0);
    EXPECT_EQ(out.changed, 1u);
    EXPECT_EQ(out.unchanged, 1u);
    EXPECT_EQ(out.added, 1u);
    EXPECT_EQ(out.skipped_deleted, 1u);
    Bytes after = read_file("ubnvpd.dat");
    // The sample's three records and P7 make four. The changed record keeps its place at offset 0
    // and takes all the incoming bytes, the lower-case location too; P7 goes to offset 387, after
    // the last one.
    ASSERT_EQ(after.size(), 4u * 129);
    EXPECT_EQ(std::memcmp(after.data(), &records[0], 129), 0);
    EXPECT_EQ(std::memcmp(after.data() + 3 * 129, &records[2], 129), 0);
    EXPECT_EQ(read_file("ubnvpdf.dat"), before) << "the reserve copy is left as it was";
}

TEST_F(StoreImportTest, AnImportThatCannotBeMadeChangesNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case {
        const char *name;
        std::function<void()> prepare;
        Bytes records;
        int32_t result;
        const char *message;
        int64_t bad_record = -1;
    };
    const Case cases[] = {
        {"BlankInALocation", [] {}, vpd_file({{"P1", "A"}, {"P1 C9", "B"}}), XVPD_STORE_E_REFUSED,
         "record 1: the location holds a blank", 1},
        {"EmptyLocation", [] {}, vpd_file({{"", "A"}}), XVPD_STORE_E_REFUSED, "record 0: the location is empty", 0},
        {"PartialRecord", [&] { Bytes b = read_file("ubnvpd.dat"); b.push_back('Z'); b.push_back('Z'); write_file("ubnvpd.dat", b); },
         kRecords, XVPD_STORE_E_REFUSED, "partial record: run a repair (xvpd_store_repair) first"},
        {"IntentRecord", [&] { write_file("ubnvpdj.dat", {'U'}); }, kRecords, XVPD_STORE_E_REFUSED, "ubnvpdj.dat"},
        {"HalfStore", [&] { fs::remove(path("ubnvpd.dat")); }, kRecords, XVPD_STORE_E_NO_STORE,
         "holds ubnvpdc.dat but no ubnvpd.dat"},
        {"ReplaceFails", [] { xplat_faults_set("xdfc_dir_rename@ubnvpd.dat:1"); }, vpd_file({{"P8", "N"}}),
         XVPD_STORE_E_IO, "cannot replace ubnvpd.dat: injected fault"},
        {"Locked", [] { xplat_faults_set("xsem_lockSemaphore:1"); }, kRecords, XVPD_STORE_E_LOCK, "locked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator(dir()))
            if (entry.path().extension() != ".log") fs::remove_all(entry.path());
        write_sample_store();
        c.prepare();
        std::map<std::string, Bytes> before;
        for (const auto &entry : fs::directory_iterator(dir())) before[entry.path().filename()] = read_file(entry.path().filename());
        auto records = records_of(c.records);
        XVPD_STORE_IMPORT in = import_of(records);
        XVPD_STORE_IMPORTED out{};
        EXPECT_EQ(xvpd_store_import(store_, &in, 0, &out), c.result);
        xplat_faults_set(nullptr);
        EXPECT_NE(std::string(xvpd_store_message(store_)).find(c.message), std::string::npos)
            << xvpd_store_message(store_);
        EXPECT_EQ(out.bad_record, c.bad_record);
        std::map<std::string, Bytes> after;
        for (const auto &entry : fs::directory_iterator(dir())) {
            std::string name = entry.path().filename();
            if (before.count(name) || entry.path().extension() != ".log") after[name] = read_file(name);
        }
        for (auto &[name, bytes] : before)
            if (fs::path(name).extension() == ".log") after[name] = bytes;
        EXPECT_EQ(after, before);
    }
}

// Comparing the index with the number seen so far checks that the records arrive in order from 0
// without a gap. Returning 0 lets the reading go on.
int count_record(uint32_t index, const XVPD_VPD_RECORD *record, void *context) {
    auto *seen = static_cast<std::vector<std::string> *>(context);
    EXPECT_EQ(index, seen->size());
    seen->push_back(record->fru_loc);
    return 0;
}

TEST_F(StoreImportTest, RecordsAreReadOneByOneWithTheBytesAfterTheLast) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes file = vpd_file(std::vector<VpdFields>(1500, VpdFields{"L", "P"}));
    file.push_back(0x1A);
    write_file("many.dat", file);
    std::vector<std::string> seen;
    XVPD_STORE_TAIL tail{};
    ASSERT_EQ(xvpd_store_each_record(path("many.dat").c_str(), count_record, &seen, &tail), XVPD_STORE_OK);
    EXPECT_EQ(seen.size(), 1500u);
    EXPECT_EQ(tail.offset, 1500u * 129);
    EXPECT_EQ(tail.length, 1u);
    EXPECT_EQ(tail.bytes[0], 0x1A);
    // With the second read failing, 512 records have come from the first, so the reader works in
    // blocks and hands one on before it reads the next. The vector must be emptied before the
    // call, as count_record expects index 0 to meet an empty one.
    xplat_faults_set("xdfc_dir_read_at:2");
    seen.clear();
    EXPECT_EQ(xvpd_store_each_record(path("many.dat").c_str(), count_record, &seen, &tail), XVPD_STORE_E_IO);
    xplat_faults_set(nullptr);
    EXPECT_EQ(seen.size(), 512u);
}

}  // namespace
