// Pointer check: good memory passes; null, unmapped, PROT_NONE and read-only
// memory are refused without a fault.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "store_fixture.h"
#include "xpce.h"
#include "xplat_faults.h"

namespace {

// These tests pass addresses to xpce_ckptr and compare its return value and code with what the
// memory there allows. SetUp maps four pages and gives each a different state, so that good,
// protected and missing memory lie side by side at known offsets from base_. Further tests cover a
// large range, an injected failure and a forked child whose mappings differ from its parent's.
class PointerCheckTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        base_ = static_cast<char *>(m);
        // The fill must come before the protections change, since writing to pages 1 to 3
        // afterwards would fault. The same value later shows whether a check altered the memory.
        std::memset(base_, 0x5A, 4 * page_);
        // Pages: 0 read-write, 1 PROT_NONE, 2 read-only, 3 unmapped.
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        ASSERT_EQ(mprotect(base_ + 2 * page_, page_, PROT_READ), 0);
        ASSERT_EQ(munmap(base_ + 3 * page_, page_), 0);
    }
    void TearDown() override {
        // Three pages only: the fourth was given back in SetUp, and its addresses may since belong
        // to another mapping.
        munmap(base_, 3 * page_);
        StoreTest::TearDown();
    }
    size_t page_ = 0;
    char *base_ = nullptr;
};

TEST_F(PointerCheckTest, ChecksEveryByteOfTheRange) {
    struct Case {
        const char *what;
        const void *address;
        uint32_t length;
        int32_t expect;
    };
    static int on_stack = 0;  // static storage, despite the name
    char local[64] = {};
    // A range must be both readable and writable to pass, so read-only data and code give
    // XPCE_RC_UNWRITABLE. With 4096-byte pages, the range that runs into PROT_NONE covers offsets
    // 4092 to 4099: four good bytes, then four refused. A zero length passes even on the PROT_NONE
    // page, as there is no byte to check. The topmost address starts the last page of the address
    // space, so its 8 bytes do not wrap round to zero.
    const Case cases[] = {
        {"good page", base_, static_cast<uint32_t>(page_), XPCE_RC_OK},
        {"static", &on_stack, sizeof on_stack, XPCE_RC_OK},
        {"this thread's stack", local, sizeof local, XPCE_RC_OK},
        {"top of the address space", reinterpret_cast<const void *>(~uintptr_t{0} - 4095), 8,
         XPCE_RC_UNREADABLE},
        {"zero length", base_ + page_, 0, XPCE_RC_OK},
        {"null", nullptr, 8, XPCE_RC_NULL},
        {"PROT_NONE page", base_ + page_, 8, XPCE_RC_UNREADABLE},
        {"runs into PROT_NONE", base_ + page_ - 4, 8, XPCE_RC_UNREADABLE},
        {"read-only page", base_ + 2 * page_, 8, XPCE_RC_UNWRITABLE},
        {"unmapped page", base_ + 3 * page_, 8, XPCE_RC_UNREADABLE},
        {"low address", reinterpret_cast<const void *>(16), 8, XPCE_RC_UNREADABLE},
        {"code", reinterpret_cast<const void *>(&xpce_ckptr), 8, XPCE_RC_UNWRITABLE},
    };
    for (const Case &c : cases) {
        // Set anew for each case, so a code left from the case before cannot pass for this one.
        int32_t rc = -1;
        int32_t result = xpce_ckptr(c.address, c.length, &rc);
        EXPECT_EQ(rc, c.expect) << c.what;
        // The return value must agree with the code: zero exactly when the code is XPCE_RC_OK.
        EXPECT_EQ(result != 0, c.expect != XPCE_RC_OK) << c.what;
    }
    // The bytes checked are left as they were.
    EXPECT_EQ(base_[0], 0x5A);
    // The first and last bytes of page 0 are the ends of the "good page" range, and this last byte
    // is also in the range that runs into PROT_NONE.
    EXPECT_EQ(base_[page_ - 1], 0x5A);
}

TEST_F(PointerCheckTest, LargeRangesAreCheckedWhole) {
    // 307200 bytes span many pages, for example 75 pages' worth at 4096 bytes each.
    std::vector<char> big(300 * 1024, 'q');
    int32_t rc = -1;
    EXPECT_EQ(xpce_ckptr(big.data(), static_cast<uint32_t>(big.size()), &rc), 0);
    EXPECT_EQ(rc, XPCE_RC_OK);
    EXPECT_EQ(big, std::vector<char>(300 * 1024, 'q'));
}

TEST_F(PointerCheckTest, InjectedFaultFailsGoodMemory) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // Call 2 fails with code 654 although the memory is good; calls 1 and 3 pass, so the fault
    // strikes once.
    xplat_faults_set("xpce_ckptr:2:654");
    int32_t rc = -1;
    EXPECT_EQ(xpce_ckptr(base_, 8, &rc), 0);
    EXPECT_NE(xpce_ckptr(base_, 8, &rc), 0);
    EXPECT_EQ(rc, 654);
    EXPECT_EQ(xpce_ckptr(base_, 8, &rc), 0);
}

// The child of a fork checks its own memory, not its parent's: a page the
// child unmapped is refused there while the parent still has it.
TEST_F(PointerCheckTest, AForkedChildChecksItsOwnMemory) {
    int32_t rc = -1;
    ASSERT_EQ(xpce_ckptr(base_, 8, &rc), 0);  // the parent has checked before the fork
    pid_t child = fork();
    if (child == 0) {
        // Exit code 3 means the page could not be unmapped, which keeps a failed setup apart from
        // a wrong answer, code 1.
        if (munmap(base_, page_) != 0) _exit(3);
        int32_t child_rc = -1;
        bool refused = xpce_ckptr(base_, 8, &child_rc) != 0 && child_rc == XPCE_RC_UNREADABLE;
        _exit(refused ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child's munmap changed only its own address space, so the parent's page must still pass.
    EXPECT_EQ(xpce_ckptr(base_, 8, &rc), 0);
}

}  // namespace
