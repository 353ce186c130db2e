// Helpers for the tests of the store interface (xvpd_store.h): a handle on
// the test's store directory, and findings and files gathered into vectors.
#pragma once

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "xplat_faults.h"
#include "xvpd_store.h"

struct SeenFinding {
    std::string kind, file, message, repair;
    int32_t severity = 0;
    int64_t record = -1, offset = -1;
    bool repairable = false, repaired = false;
};

struct Seen {
    std::vector<SeenFinding> findings;
    std::vector<XVPD_STORE_FILE> files;
    std::vector<std::string> file_names;
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const SeenFinding &f : findings) out.push_back(f.kind);
        return out;
    }
    const SeenFinding *find(const std::string &kind) const {
        for (const SeenFinding &f : findings)
            if (f.kind == kind) return &f;
        return nullptr;
    }
};

inline int gather_finding(const XVPD_STORE_FINDING *f, void *context) {
    auto *seen = static_cast<Seen *>(context);
    seen->findings.push_back({xvpd_store_kind_name(f->kind), f->file, f->message, f->repair ? f->repair : "",
                              f->severity, f->record, f->offset, f->repairable != 0, f->repaired != 0});
    return 0;
}

inline int gather_file(const XVPD_STORE_FILE *f, void *context) {
    auto *seen = static_cast<Seen *>(context);
    seen->files.push_back(*f);
    seen->file_names.emplace_back(f->name);
    seen->files.back().name = nullptr;
    return 0;
}

class StoreApiTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(xvpd_store_open(dir().c_str(), nullptr, &store_), XVPD_STORE_OK);
    }
    void TearDown() override {
        xvpd_store_close(store_);
        StoreTest::TearDown();
    }
    Seen check(XVPD_STORE_SUMMARY *summary = nullptr) {
        Seen seen;
        EXPECT_EQ(xvpd_store_check(store_, gather_finding, gather_file, &seen, summary), XVPD_STORE_OK)
            << xvpd_store_message(store_);
        return seen;
    }
    XVPD_STORE *store_ = nullptr;
};
