// Debug allocator: outstanding blocks are counted and reported, injected
// faults give null, and a block it never handed out aborts the process.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "tavnmemdebug.h"
#include "xplat_faults.h"

namespace {

class DebugAllocTest : public StoreTest {};

TEST_F(DebugAllocTest, CountsBlocksUntilTheyAreGivenBack) {
    size_t start = tavnmemdebug_outstanding();
    void *a = tavnmemdebug_malloc(129, "vpd_io.cpp", 10);
    void *b = tavnmemdebug_malloc(0, "vpd_io.cpp", 11);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    std::memset(a, 0x55, 129);
    EXPECT_EQ(tavnmemdebug_outstanding(), start + 2);
    tavnmemdebug_free(a, "vpd_io.cpp", 20);
    EXPECT_EQ(tavnmemdebug_outstanding(), start + 1);
    tavnmemdebug_free(b, "vpd_io.cpp", 21);
    tavnmemdebug_free(nullptr, "vpd_io.cpp", 22);
    EXPECT_EQ(tavnmemdebug_outstanding(), start);
}

TEST_F(DebugAllocTest, ReportNamesFileLineAndSize) {
    void *a = tavnmemdebug_malloc(77, "config.cpp", 42);
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    tavnmemdebug_report(out);
    std::fclose(out);
    std::string report(text, length);
    std::free(text);
    EXPECT_NE(report.find("77 bytes from config.cpp:42"), std::string::npos) << report;
    tavnmemdebug_free(a, "config.cpp", 43);
}

TEST_F(DebugAllocTest, SafeFromManyThreads) {
    size_t start = tavnmemdebug_outstanding();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                void *p = tavnmemdebug_malloc(16 + static_cast<size_t>(i % 64), "t.cpp", i);
                tavnmemdebug_free(p, "t.cpp", i);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(tavnmemdebug_outstanding(), start);
}

TEST_F(DebugAllocTest, InjectedFaultGivesNullAndRecordsNothing) {
    size_t start = tavnmemdebug_outstanding();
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int local = 0;
    EXPECT_DEATH(tavnmemdebug_free(&local, "lost.cpp", 7), "was not handed out.*lost.cpp:7");
    void *p = tavnmemdebug_malloc(8, "t.cpp", 1);
    tavnmemdebug_free(p, "t.cpp", 2);
    EXPECT_DEATH(tavnmemdebug_free(p, "t.cpp", 3), "freed twice");
}

}  // namespace
