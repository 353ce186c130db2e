// Debug allocator: outstanding blocks are counted and reported, injected
// faults give null, a block it never handed out aborts the process, large
// blocks are kept for reuse without leaving old data behind, and two blocks
// trade their contents without a copy.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "tavnmemdebug.h"
#include "xplat_faults.h"

namespace {

// Checks the debug allocator through its C calls, which take the file name and line that its
// records and messages show. The outstanding count belongs to the whole process, so the tests note
// it at the start and compare differences, and they give back what they take before the last
// comparison. Content tests fill blocks with known bytes, then read them after a free, a reuse or
// a swap. Misuse that ends the process runs in a child through death tests.
class DebugAllocTest : public StoreTest {};

TEST_F(DebugAllocTest, CountsBlocksUntilTheyAreGivenBack) {
    size_t start = tavnmemdebug_outstanding();
    void *a = tavnmemdebug_malloc(129, "vpd_io.cpp", 10);
    // A request for zero bytes still gives a block: it is not null, has an address of its own,
    // adds one to the count and must be given back.
    void *b = tavnmemdebug_malloc(0, "vpd_io.cpp", 11);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    std::memset(a, 0x55, 129);
    EXPECT_EQ(tavnmemdebug_outstanding(), start + 2);
    tavnmemdebug_free(a, "vpd_io.cpp", 20);
    EXPECT_EQ(tavnmemdebug_outstanding(), start + 1);
    tavnmemdebug_free(b, "vpd_io.cpp", 21);
    // Freeing null is allowed and leaves the count alone.
    tavnmemdebug_free(nullptr, "vpd_io.cpp", 22);
    EXPECT_EQ(tavnmemdebug_outstanding(), start);
}

std::string report_text() {
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    tavnmemdebug_report(out);
    // The close has to come first: it flushes the stream and settles text and length. The buffer
    // then belongs to the caller, who copies and frees it.
    std::fclose(out);
    std::string report(text, length);
    std::free(text);
    return report;
}

TEST_F(DebugAllocTest, ReportNamesFileLineAndSize) {
    void *a = tavnmemdebug_malloc(77, "config.cpp", 42);
    std::string report = report_text();
    EXPECT_NE(report.find("77 bytes from config.cpp:42"), std::string::npos) << report;
    tavnmemdebug_free(a, "config.cpp", 43);
}

TEST_F(DebugAllocTest, SafeFromManyThreads) {
    size_t start = tavnmemdebug_outstanding();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 16 to 79 bytes, so the threads keep asking for the same few sizes
                // at once, 16000 pairs in all.
                void *p = tavnmemdebug_malloc(16 + static_cast<size_t>(i % 64), "t.cpp", i);
                tavnmemdebug_free(p, "t.cpp", i);
            }
        });
    }
    // The count is only steady once every thread has ended.
    for (auto &t : threads) t.join();
    EXPECT_EQ(tavnmemdebug_outstanding(), start);
}

TEST_F(DebugAllocTest, InjectedFaultGivesNullAndRecordsNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    size_t start = tavnmemdebug_outstanding();
    // The entry counts only calls whose file name ends in search.cpp, path left out: first is call
    // 1, other is from alter.cpp and not counted, second is call 2 and fails.
    xplat_faults_set("tavnmemdebug_malloc@search.cpp:2");
    void *first = tavnmemdebug_malloc(10, "ubnvpdm/vpd/search.cpp", 1);
    void *other = tavnmemdebug_malloc(10, "ubnvpdm/vpd/alter.cpp", 1);
    void *second = tavnmemdebug_malloc(10, "ubnvpdm/vpd/search.cpp", 2);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(tavnmemdebug_outstanding(), start + 2);
    tavnmemdebug_free(first, "t", 0);
    tavnmemdebug_free(other, "t", 0);
    xplat_faults_set("tavnmemdebug_malloc@ubnvpdm/vpd/search.cpp:1");  // the whole name
    EXPECT_EQ(tavnmemdebug_malloc(10, "ubnvpdm/vpd/search.cpp", 3), nullptr);
}

using DebugAllocDeathTest = DebugAllocTest;

TEST_F(DebugAllocDeathTest, FreeingAnUnknownBlockAborts) {
    // In this style the child starts the test program again and runs this test from its beginning,
    // instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int local = 0;
    EXPECT_DEATH(tavnmemdebug_free(&local, "lost.cpp", 7), "was not handed out.*lost.cpp:7");
    void *p = tavnmemdebug_malloc(8, "t.cpp", 1);
    tavnmemdebug_free(p, "t.cpp", 2);
    EXPECT_DEATH(tavnmemdebug_free(p, "t.cpp", 3), "freed twice");
}

// Page faults served without disk input, for the whole process since its start; only the
// difference of two readings is of use.
long minor_faults() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The pages of a large block given back serve the next one: a second file
// image of the same size faults (almost) nothing in.  (A sanitizer's shadow
// memory faults one page in for every eight.)
TEST_F(DebugAllocTest, LargeBlocksGivenBackServeTheNextOnesPagesAndAll) {
    for (size_t size : {size_t{200} * 1024, size_t{1500} * 1024}) {
        SCOPED_TRACE(size);
        auto *first = static_cast<char *>(tavnmemdebug_malloc(size, "vpd_file_io.cpp", 1));
        ASSERT_NE(first, nullptr);
        std::memset(first, 0x55, size);
        tavnmemdebug_free(first, "vpd_file_io.cpp", 2);
        // Read after the free, so that neither filling the first block nor giving it back is
        // counted.
        long before = minor_faults();
        auto *second = static_cast<char *>(tavnmemdebug_malloc(size, "vpd_file_io.cpp", 3));
        ASSERT_NE(second, nullptr);
        std::memset(second, 0x66, size);
        long faults = minor_faults() - before;
        tavnmemdebug_free(second, "vpd_file_io.cpp", 4);
        // A quarter of the pages: 200 KiB is 50 pages and allows fewer than 12 faults, 1500 KiB is
        // 375 and allows fewer than 93. Fresh memory would fault on every page the memset touches.
        EXPECT_LT(faults, static_cast<long>(size / 4096 / 4)) << "pages faulted in again";
    }
}

// A large block below 2 MiB reads as fill once given back, also where a
// later owner said it wrote nothing; a larger one leaves its addresses, so
// that a stale pointer faults.
TEST_F(DebugAllocTest, GivenBackLargeBlocksLeaveNoOldDataBehind) {
    constexpr size_t kSize = 100 * 1024;
    auto *block = static_cast<unsigned char *>(tavnmemdebug_malloc(kSize, "s.cpp", 1));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x55, kSize);
    tavnmemdebug_free(block, "s.cpp", 2);
    auto *again = static_cast<unsigned char *>(tavnmemdebug_malloc(kSize, "s.cpp", 3));
    ASSERT_EQ(again, block);  // the region kept for reuse
    for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(again[i], 0xDD) << i;
    // Ten bytes are changed before the call that declares the block unwritten; after the free they
    // too must read 0xDD.
    std::memset(again, 0x77, 10);
    tavnmemdebug_unwritten(again, 10);
    tavnmemdebug_free(again, "s.cpp", 4);
    for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(block[i], 0xDD) << i;

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Any end but a normal exit with 0 counts: a signal, or the error exit of a sanitizer.
    auto faulted = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
    // The 4 MiB block is above the 2 MiB limit. The exit with 0 is reached only if the stale write
    // goes through, and then the check fails; volatile keeps the compiler from dropping that
    // write.
    EXPECT_EXIT(
        {
            constexpr size_t kHuge = 4u * 1024 * 1024;
            auto *big = static_cast<volatile char *>(tavnmemdebug_malloc(kHuge, "s.cpp", 5));
            big[0] = 1;
            tavnmemdebug_free(const_cast<char *>(big), "s.cpp", 6);
            big[kHuge / 2] = 2;  // a stale pointer
            std::_Exit(0);
        },
        faulted, "");
}

TEST_F(DebugAllocTest, SwapTradesContentsWhileTheRecordsStayWithThePointers) {
    // One size on each side of the 2 MiB limit.
    for (size_t size : {size_t{300}, size_t{3u * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        size_t start = tavnmemdebug_outstanding();
        void *a = tavnmemdebug_malloc(size, "image.cpp", 11);
        void *b = tavnmemdebug_malloc(size, "result.cpp", 22);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::memset(a, 'A', size);
        std::memset(b, 'B', size);
        void *a_memory = a;
        ASSERT_EQ(tavnmemdebug_swap(&a, &b), 0);
        EXPECT_EQ(b, a_memory);
        EXPECT_EQ(static_cast<char *>(a)[0], 'B');
        EXPECT_EQ(static_cast<char *>(b)[size - 1], 'A');
        char line[128];
        // b now holds the address first handed out for image.cpp:11, yet the report must name
        // result.cpp:22 there: the record went with the variable, not with the memory.
        std::snprintf(line, sizeof line, "outstanding block %p: %zu bytes from result.cpp:22", b, size);
        EXPECT_NE(report_text().find(line), std::string::npos) << report_text();
        EXPECT_EQ(tavnmemdebug_outstanding(), start + 2);

        void *other = tavnmemdebug_malloc(size + 1, "other.cpp", 33);
        void *kept_a = a;
        EXPECT_EQ(tavnmemdebug_swap(&a, &other), 1);  // sizes differ: nothing done
        EXPECT_EQ(a, kept_a);
        int local = 0;
        void *unknown = &local;
        // An address the allocator never gave out is refused with 1 here, whereas freeing one
        // aborts.
        EXPECT_EQ(tavnmemdebug_swap(&a, &unknown), 1);
        tavnmemdebug_free(other, "other.cpp", 34);
        tavnmemdebug_free(a, "image.cpp", 12);
        tavnmemdebug_free(b, "result.cpp", 23);
        EXPECT_EQ(tavnmemdebug_outstanding(), start);
    }
}

}  // namespace
