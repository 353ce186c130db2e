// The changes of a call, told to the caller that asked for them.
#include "history/change_feed.h"

#include <string>
#include <vector>

#include "history/history_scan.h"
#include "history/journal.h"

namespace xvpd::history::feed {
namespace {

struct Entry {
    int32_t kind = 0;
    int32_t command = 0;
    std::string file;
    std::string location;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
    bool has_before = false;
    bool has_after = false;
    uint32_t records_changed = 0;
};

struct Group {
    std::vector<Entry> entries;
    Probe probe;
};

struct Feed {
    XVPD_STORE_CHANGE_FN each = nullptr;
    void *context = nullptr;
    bool stopped = false;          // the listener asked to hear no more
    Group building;
    bool open = false;             // a group under way
    std::vector<Group> pending;    // groups whose outcome the probe tells
};

thread_local Feed t_feed;

std::string text_of(const char *text, std::size_t width) {
    std::size_t n = 0;
    while (n < width && text[n] != '\0') ++n;
    return std::string(text, n);
}

void tell(const Group &group) {
    Feed &f = t_feed;
    for (const Entry &e : group.entries) {
        if (f.stopped || f.each == nullptr) return;
        XVPD_STORE_CHANGE c{};
        c.kind = e.kind;
        c.command = e.command;
        c.file = e.file.c_str();
        c.location = e.location.c_str();
        c.before = e.has_before ? e.before.data() : nullptr;
        c.before_length = static_cast<uint32_t>(e.before.size());
        c.after = e.has_after ? e.after.data() : nullptr;
        c.after_length = static_cast<uint32_t>(e.after.size());
        c.records_changed = e.records_changed;
        if (f.each(&c, f.context) != 0) f.stopped = true;
    }
}

}  // namespace

void listen(XVPD_STORE_CHANGE_FN each, void *context) {
    t_feed = Feed{};
    t_feed.each = each;
    t_feed.context = context;
}

void stop() { t_feed = Feed{}; }

bool listening() { return t_feed.each != nullptr; }

void begin_group() {
    if (!listening()) return;
    t_feed.building = Group{};
    t_feed.open = true;
}

void add(const Change &change) {
    if (!listening() || !t_feed.open) return;
    Entry e;
    e.kind = change.kind;
    e.command = change.command;
    e.file = text_of(change.file, 16);
    e.location = change.location_width != 0 ? text_of(change.location, change.location_width) : std::string();
    const auto *before = static_cast<const uint8_t *>(change.before);
    const auto *after = static_cast<const uint8_t *>(change.after);
    e.has_before = before != nullptr && change.before_length != 0;
    e.has_after = after != nullptr && change.after_length != 0;
    if (e.has_before) e.before.assign(before, before + change.before_length);
    if (e.has_after) e.after.assign(after, after + change.after_length);
    e.records_changed = change.records_changed;
    t_feed.building.entries.push_back(std::move(e));
}

void end_group(const Probe &probe) {
    if (!listening() || !t_feed.open) return;
    t_feed.building.probe = probe;
}

void group_done(bool made) {
    if (!listening() || !t_feed.open) return;
    t_feed.open = false;
    if (made) tell(t_feed.building);
    else t_feed.pending.push_back(std::move(t_feed.building));
    t_feed.building = Group{};
}

void call_end() {
    if (!listening()) return;
    if (t_feed.open) group_done(false);
    std::vector<Group> pending = std::move(t_feed.pending);
    t_feed.pending.clear();
    // Newest first: a change of a file took effect when a later one of the
    // same file did.  Then told oldest first.
    std::vector<bool> made(pending.size(), false);
    MadeLater made_later;
    for (std::size_t i = pending.size(); i-- > 0;) {
        bool &later = made_later.of(pending[i].probe.file);
        bool looked = true;
        made[i] = later || (probe_holds(pending[i].probe, &looked) && looked);
        later = later || made[i];
    }
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (made[i]) tell(pending[i]);
}

}  // namespace xvpd::history::feed
