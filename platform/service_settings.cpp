// The services' own settings, each read from the environment once, at its
// first use, and kept: a service call never reads the environment for them
// again, so that another thread of the process may change its environment
// meanwhile.  Two threads that come to an unread setting together both read
// it and keep the same value.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "service_settings.h"
#include "settings.h"
#include "xplat_settings.h"

namespace {

constexpr int64_t kUnread = std::numeric_limits<int64_t>::min();

// A number kept from its first reading (kUnread: not read yet).
class KeptNumber {
public:
    explicit constexpr KeptNumber(int64_t (*read)()) : read_(read) {}
    int64_t get() {
        int64_t value = value_.load(std::memory_order_acquire);
        if (value != kUnread) return value;
        value = read_();
        value_.store(value, std::memory_order_release);
        return value;
    }
    void forget() { value_.store(kUnread, std::memory_order_release); }

private:
    int64_t (*read_)();
    std::atomic<int64_t> value_{kUnread};
};

// A text kept from its first reading.  Without memory for it, the text is
// empty (the setting's default) until the next use tries again.
class KeptText {
public:
    explicit constexpr KeptText(const char *name) : name_(name) {}
    const std::string &get() {
        const std::string *text = text_.load(std::memory_order_acquire);
        if (text != nullptr) return *text;
        const char *value = std::getenv(name_);
        const std::string *made = new (std::nothrow) std::string();
        if (made == nullptr) return empty();
        try {
            if (value != nullptr) const_cast<std::string *>(made)->assign(value);
        } catch (...) {
            delete made;
            return empty();
        }
        if (text_.compare_exchange_strong(text, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread kept its reading first
        return *text;
    }
    // Only while no other thread uses the text (xplat_settings_reread).
    void forget() { delete text_.exchange(nullptr, std::memory_order_acq_rel); }

private:
    static const std::string &empty() {
        static const std::string *none = new std::string;  // never destroyed: used until exit
        return *none;
    }
    const char *name_;
    std::atomic<const std::string *> text_{nullptr};
};

// A decimal number of at least `least`, or `otherwise` when the variable is
// unset, empty or not such a number.
int64_t read_number(const char *name, int64_t least, int64_t otherwise) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') return otherwise;
    char *end = nullptr;
    errno = 0;
    long long n = std::strtoll(value, &end, 10);
    if (errno != 0 || *end != '\0' || n < least) return otherwise;
    return n;
}

int64_t read_trace_max_bytes() {
    return read_number(xplat::kTraceMaxSetting, 1, static_cast<int64_t>(xplat::kDefaultTraceMaxBytes));
}

int64_t read_trace_unbuffered() {
    const char *value = std::getenv(xplat::kTraceUnbufferedSetting);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0 ? 1 : 0;
}

int64_t read_max_wait() { return read_number(xplat::kMaxWaitSetting, 0, -1); }

int64_t read_sync() {
    const char *value = std::getenv(xplat::kSyncSetting);
    return value == nullptr || std::strcmp(value, "0") != 0 ? 1 : 0;
}

KeptText trace_file{xplat::kTraceFileSetting};
KeptNumber trace_max_bytes{read_trace_max_bytes};
KeptNumber trace_unbuffered{read_trace_unbuffered};
KeptText log_file{xplat::kLogFileSetting};
KeptNumber max_wait{read_max_wait};
KeptNumber sync_to_disk{read_sync};

}  // namespace

namespace xplat {

const std::string &trace_file_setting() { return trace_file.get(); }
uint64_t trace_max_bytes_setting() { return static_cast<uint64_t>(trace_max_bytes.get()); }
bool trace_unbuffered_setting() { return trace_unbuffered.get() != 0; }
const std::string &log_file_setting() { return log_file.get(); }
int64_t max_wait_setting() { return max_wait.get(); }
bool sync_setting() { return sync_to_disk.get() != 0; }

}  // namespace xplat

extern "C" XPLAT_API void xplat_settings_reread(void) {
    trace_file.forget();
    trace_max_bytes.forget();
    trace_unbuffered.forget();
    log_file.forget();
    max_wait.forget();
    sync_to_disk.forget();
}
