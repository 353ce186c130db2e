// A set of a store's files replaced as one, and the finish of a set that a
// killed replace left.
#include "file_set.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "util/hash.h"
#include "xdfc.h"
#include "xdfc_dir.h"
#include "xplat_errno.h"

namespace xvpd::fileset {
namespace {

constexpr char kHead[] = "UBNVPDS 1\n";
constexpr uint32_t kLongestIntent = 4096;

std::string hex(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

struct Listed {
    std::string name;
    uint64_t size = 0;
    uint64_t hash = 0;
    bool removed = false;
};

std::string intent_text(const std::vector<File> &files) {
    std::string text = kHead;
    for (const File &f : files)
        text += f.removed ? f.name + " removed\n"
                          : f.name + " " + std::to_string(f.length) + " " + hex(util::fnv1a(f.bytes, f.length)) + "\n";
    text += "end " + hex(util::fnv1a(reinterpret_cast<const uint8_t *>(text.data()), text.size())) + "\n";
    return text;
}

// The files a whole intent lists; false for a text cut short or of another
// form.
bool parse_intent(const std::string &text, std::vector<Listed> &listed) {
    if (text.compare(0, sizeof kHead - 1, kHead) != 0) return false;
    std::size_t at = sizeof kHead - 1;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::string line = text.substr(at, end - at);
        if (line.rfind("end ", 0) == 0) {
            return end + 1 == text.size() &&
                   line.substr(4) == hex(util::fnv1a(reinterpret_cast<const uint8_t *>(text.data()), at));
        }
        char name[64] = {};
        char word[16] = {};
        unsigned long long size = 0, hash = 0;
        if (std::sscanf(line.c_str(), "%63s %15s", name, word) == 2 && std::strcmp(word, "removed") == 0) {
            listed.push_back({name, 0, 0, true});
        } else {
            if (std::sscanf(line.c_str(), "%63s %llu %llx", name, &size, &hash) != 3) return false;
            listed.push_back({name, size, hash, false});
        }
        at = end + 1;
    }
    return false;
}

Result failed(const std::string &what, int32_t ret_code) { return {false, ret_code, what}; }

std::string system_text(int32_t ret_code) {
    int32_t number = xplat_system_error(ret_code);
    return number != 0 ? std::strerror(number) : "file service ret_code " + std::to_string(ret_code);
}

// Reads a whole file of `dir`; false with ret_code when it cannot be read.
bool read_all(const std::string &dir, const std::string &name, uint64_t size, std::string &out, int32_t *ret_code) {
    out.assign(static_cast<std::size_t>(size), '\0');
    uint32_t got = 0;
    if (size == 0) return true;
    if (xdfc_dir_read_at(dir.c_str(), name.c_str(), 0, out.data(), static_cast<uint32_t>(size), &got, ret_code) != 0)
        return false;
    out.resize(got);
    return true;
}

FinishResult stopped(const std::string &why, int32_t ret_code) {
    FinishResult r;
    r.state = Finished::Failed;
    r.ret_code = ret_code;
    r.why = why;
    return r;
}

}  // namespace

Result replace(const std::string &dir, const std::vector<File> &files) {
    const char *d = dir.c_str();
    int32_t ret_code = 0, ignored = 0;
    if (files.size() == 1 && !files.front().removed) {
        const File &f = files.front();
        if (xdfc_dir_replace(d, f.name.c_str(), f.bytes, static_cast<uint32_t>(f.length), &ret_code) != 0)
            return failed("cannot replace " + f.name, ret_code);
        return {};
    }
    std::vector<std::string> temps(files.size());
    auto remove_temps = [&] {
        for (const std::string &t : temps)
            if (!t.empty()) xdfc_dir_remove(d, t.c_str(), &ignored);
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const File &f = files[i];
        if (f.removed) continue;
        char temp[XDFC_DIR_TEMP_NAME];
        if (xdfc_dir_write_temp(d, f.name.c_str(), f.bytes, static_cast<uint32_t>(f.length), temp, &ret_code) != 0) {
            remove_temps();
            return failed("cannot write " + dir + "/" + f.name + XDFC_TEMP_SUFFIX, ret_code);
        }
        temps[i] = temp;
    }
    const std::string intent = intent_text(files);
    if (xdfc_dir_replace(d, kIntentName, intent.data(), static_cast<uint32_t>(intent.size()), &ret_code) != 0) {
        remove_temps();
        return failed("cannot write the intent " + dir + "/" + kIntentName, ret_code);
    }
    // From here the set is committed: a failure leaves it to be finished.
    Result r;
    r.committed = true;
    for (std::size_t i = 0; i < files.size() && r.ok; ++i) {
        if (files[i].removed) {
            if (xdfc_dir_remove(d, files[i].name.c_str(), &ret_code) != 0)
                r = failed("cannot remove " + dir + "/" + files[i].name, ret_code);
        } else if (xdfc_dir_rename(d, temps[i].c_str(), files[i].name.c_str(), &ret_code) != 0) {
            r = failed("cannot rename over " + dir + "/" + files[i].name, ret_code);
        }
    }
    if (r.ok && xdfc_dir_sync(d, &ret_code) != 0) r = failed("cannot sync " + dir, ret_code);
    if (r.ok && xdfc_dir_remove(d, kIntentName, &ret_code) != 0)
        r = failed("cannot remove the intent " + dir + "/" + kIntentName, ret_code);
    r.committed = true;
    return r;
}

FinishResult finish_interrupted_set() {
    uint64_t size = 0;
    int32_t ret_code = 0;
    uint8_t head[1];
    uint32_t got = 0;
    // The look every entry makes, the cheapest there is; only when the
    // intent may be there is it opened.
    if (xdfc_absent(kIntentName) == 1) return {};
    const bool found = xdfc_peek_file(kIntentName, 0, head, 0, &got, &size, &ret_code) == 0;
    if (!found && ret_code == XDFC_RC_NOT_FOUND) return {};
    const std::string dir = xdfc_current_dir();
    const char *d = dir.c_str();
    if (!found) return stopped(dir + "/" + kIntentName + " cannot be looked at: " + system_text(ret_code), ret_code);
    std::string text;
    if (size > kLongestIntent) return stopped(dir + "/" + kIntentName + " is too long to be an intent", 0);
    if (!read_all(dir, kIntentName, size, text, &ret_code))
        return stopped(dir + "/" + kIntentName + " cannot be read: " + system_text(ret_code), ret_code);
    std::vector<Listed> listed;
    FinishResult r;
    r.state = Finished::Dropped;
    if (parse_intent(text, listed)) {
        r.state = Finished::Finished;
        for (const Listed &f : listed) {
            if (f.removed) {
                if (xdfc_dir_remove(d, f.name.c_str(), &ret_code) != 0)
                    return stopped("cannot remove " + dir + "/" + f.name + ": " + system_text(ret_code), ret_code);
                continue;
            }
            const std::string temp = f.name + XDFC_TEMP_SUFFIX;
            uint64_t temp_size = 0;
            if (xdfc_dir_size(d, temp.c_str(), &temp_size, &ret_code) != 0) {
                if (ret_code == XDFC_RC_NOT_FOUND) continue;  // renamed already
                return stopped(dir + "/" + temp + " cannot be looked at: " + system_text(ret_code), ret_code);
            }
            std::string bytes;
            if (temp_size != f.size || !read_all(dir, temp, temp_size, bytes, &ret_code) ||
                util::fnv1a(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) != f.hash)
                return stopped(dir + "/" + temp + " is not what the intent " + kIntentName +
                                   " lists: the set is left as it is; removing " + kIntentName +
                                   " by hand keeps the files as they are now (then check the store, or restore a "
                                   "backup)",
                               ret_code);
            if (xdfc_dir_rename(d, temp.c_str(), f.name.c_str(), &ret_code) != 0)
                return stopped("cannot rename " + dir + "/" + temp + ": " + system_text(ret_code), ret_code);
        }
        if (xdfc_dir_sync(d, &ret_code) != 0) return stopped("cannot sync " + dir + ": " + system_text(ret_code), ret_code);
    }
    if (xdfc_dir_remove(d, kIntentName, &ret_code) != 0)
        return stopped("cannot remove " + dir + "/" + kIntentName + ": " + system_text(ret_code), ret_code);
    return r;
}

}  // namespace xvpd::fileset
