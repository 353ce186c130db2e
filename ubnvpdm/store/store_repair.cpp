// The repair of a store: every finding of the check with the repair that
// mends it, made on XVPD_REPAIR_APPLY, all under the lock.  The repairs work
// on one new image of "ubnvpd.dat", put in place first; the working files
// and leftovers are removed after it.
#include <optional>

#include "store_change.h"
#include "store_internal.h"
#include "vpd/vpd_record.h"
#include "xdfc_dir.h"

namespace xvpd::store {
namespace {

// The findings of a VPD file, told in their place among the plan's without
// being kept: whatever a damaged file holds, memory stays its bytes.  The
// few that a repair mends are kept with their repairs (`mended`, in the
// order the rules find them); every other finding of the file gets
// `repair`, unmended.
struct Streamed {
    std::size_t at = 0;  // its findings come before plan.findings[at]
    std::string name;
    Bytes bytes;         // the file as checked
    std::string repair;  // of every finding not in `mended`
    std::string empty_repair;  // of an empty file
    std::vector<Finding> mended;
};

struct Plan {
    std::vector<Finding> findings;
    std::vector<Streamed> streamed;
    std::optional<Bytes> live;  // "ubnvpd.dat" as it is to be, when readable
    std::string live_why;       // why it cannot be read
    bool live_changed = false;
    std::vector<std::string> removals;  // in order, after the new "ubnvpd.dat"
};

// A VPD file's findings, from here on in the plan's order, told and not
// kept.
Streamed &stream_findings(Plan &plan, const std::string &name, const Bytes &bytes, std::string repair) {
    Streamed s;
    s.at = plan.findings.size();
    s.name = name;
    s.bytes = bytes;
    s.repair = std::move(repair);
    s.empty_repair = s.repair;
    plan.streamed.push_back(std::move(s));
    return plan.streamed.back();
}

// True when the file has any finding, none kept.
const std::string &vpd_name() {
    static const std::string name = name_of(XVPD_FILE_VPD);
    return name;
}

// Sets just the repair text and the flag; it queues no work. A repair that is to be made must also
// be entered in live or removals by the caller.
void add(Plan &plan, Finding f, std::string repair, bool repairable) {
    f.repair = std::move(repair);
    f.repairable = repairable;
    plan.findings.push_back(std::move(f));
}

std::optional<Bytes> read_optional(const std::string &dir, const std::string &name) {
    Bytes bytes;
    if (read_whole(dir, name, bytes).state != Read::Ok) return std::nullopt;
    return bytes;
}

void plan_leftovers(Plan &plan, const std::string &dir) {
    const std::string temp = name_of(XVPD_FILE_TEMP), intent = name_of(XVPD_FILE_INTENT);
    // tempvpd.dat is read as a backup only when the intent record names it with the right size;
    // otherwise backup stays empty.
    std::optional<Bytes> backup = read_intent(dir).valid ? read_optional(dir, temp) : std::nullopt;
    for (const Finding &f : leftovers(dir)) {
        switch (f.kind) {
        case XVPD_FINDING_INTENT_RECORD:
            // Without the bytes of the backup, neither live nor removals is touched here, so the
            // intent record and tempvpd.dat stay for a later run.
            if (!backup) {
                add(plan, f, "none: tempvpd.dat cannot be read", false);
                break;
            }
            add(plan, f, "restore ubnvpd.dat from tempvpd.dat (" + records_text(backup->size()) +
                             "), then remove ubnvpdj.dat and tempvpd.dat", true);
            plan.live = backup;
            plan.live_changed = true;
            // The restored ubnvpd.dat is in place before these go. With the intent record first, a
            // kill between the two leaves a tempvpd.dat that no record names, which leftovers
            // reports as scratch.
            plan.removals.push_back(intent);
            plan.removals.push_back(temp);
            break;
        case XVPD_FINDING_STALE_INTENT_RECORD:
            add(plan, f, "remove ubnvpdj.dat; tempvpd.dat is not restored from", true);
            plan.removals.push_back(intent);
            break;
        case XVPD_FINDING_LEFTOVER_TEMP:
            add(plan, f, "remove tempvpd.dat", true);
            plan.removals.push_back(temp);
            break;
        case XVPD_FINDING_LEFTOVER_IMAGE:
        case XVPD_FINDING_LEFTOVER_NEW:
            add(plan, f, "remove " + f.file, true);
            plan.removals.push_back(f.file);
            break;
        default: break;  // a reserve copy that differs: told against the new image below
        }
    }
}

// Runs after plan_leftovers, so the reserve copy displaces a backup chosen there. Findings that
// makes_unusable lets pass do not refuse it; plan_live meets them again when it checks the new
// image.
int32_t plan_from_reserve(XVPD_STORE *store, Plan &plan) {
    const std::string reserve_name = name_of(XVPD_FILE_RESERVE);
    std::optional<Bytes> reserve = read_optional(store->dir, reserve_name);
    if (!reserve) return fail(store, XVPD_STORE_E_REFUSED, "--from-reserve: ubnvpdf.dat cannot be read");
    for (const Finding &f : problems_of(reserve_name, FileKind::Vpd, *reserve))
        if (makes_unusable(f))
            return fail(store, XVPD_STORE_E_REFUSED, "--from-reserve: the reserve copy is not sound: " + f.message);
    add(plan, {XVPD_FINDING_FROM_RESERVE, vpd_name(), -1, -1, "", "to be replaced by the reserve copy, as asked"},
        "replace ubnvpd.dat by the reserve copy ubnvpdf.dat (" + records_text(reserve->size()) + ")", true);
    plan.live = reserve;
    plan.live_changed = true;
    return XVPD_STORE_OK;
}

std::string hex_of(const uint8_t *bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// For three records and 5 bytes more, whole is the size of three records and the last 5 bytes go.
// The cut is made on the image in the plan, also without XVPD_REPAIR_APPLY, so that later steps
// see the result.
std::string cut_repair(Plan &plan, const Finding &f) {
    Bytes &live = *plan.live;
    std::size_t whole = live.size() - live.size() % kVpdRecordSize;
    // Put together before the resize, because it lists in hex the very bytes that are about to
    // leave the image (0x1A is shown as 1a).
    std::string text = "cut ubnvpd.dat to " + records_text(whole) + ", removing the " +
                       std::to_string(live.size() - whole) + " bytes at offset " + std::to_string(f.offset) + ": " +
                       hex_of(live.data() + whole, live.size() - whole);
    live.resize(whole);
    plan.live_changed = true;
    return text;
}

void plan_live(Plan &plan, bool from_reserve) {
    if (!plan.live) {
        add(plan, {XVPD_FINDING_UNREADABLE, vpd_name(), -1, -1, "", "cannot be read: " + plan.live_why},
            "none here: " XVPD_WORDS_FROM_RESERVE " puts the reserve copy in its place; " XVPD_WORDS_RESTORE " puts back a backup",
            false);
        return;
    }
    Streamed &live = stream_findings(plan, vpd_name(), *plan.live, "none: no automatic repair");
    live.empty_repair = from_reserve ? "none: the reserve copy is empty too"
                                     : "none here: --from-reserve puts the reserve copy in its place";
    std::vector<Finding> cuts;
    each_problem(vpd_name(), FileKind::Vpd, live.bytes, [&cuts](Finding &&f) {
        if (f.kind == XVPD_FINDING_PARTIAL_RECORD || f.kind == XVPD_FINDING_END_MARK) cuts.push_back(std::move(f));
    });
    for (Finding &f : cuts) {
        f.repair = cut_repair(plan, f);
        f.repairable = true;
        live.mended.push_back(std::move(f));
    }
}

void plan_others(Plan &plan, const std::string &dir) {
    for (int32_t id : {XVPD_FILE_CONFIG, XVPD_FILE_PROFILE}) {
        const std::string name = name_of(id);
        Bytes bytes;
        ReadResult read = read_whole(dir, name, bytes);
        if (read.state != Read::Ok) {
            add(plan, {XVPD_FINDING_UNREADABLE, name, -1, -1, "", "cannot be read: " + read.why},
                "none here: " XVPD_WORDS_RESTORE " puts back a backup", false);
            continue;
        }
        for (const Finding &f : problems_of(name, kind_of_name(name), bytes))
            add(plan, f, "none: no automatic repair", false);
    }
    std::optional<Bytes> reserve = read_optional(dir, name_of(XVPD_FILE_RESERVE));
    if (reserve)
        stream_findings(plan, name_of(XVPD_FILE_RESERVE), *reserve,
                        "none here: " XVPD_WORDS_RESERVE " refreshes it from a sound ubnvpd.dat");
    if (!plan.live || !reserve || has_problems(vpd_name(), FileKind::Vpd, *plan.live)) return;
    if (auto differs = reserve_differs(*plan.live, *reserve))
        add(plan, *differs, "none here: " XVPD_WORDS_RESERVE " refreshes it", false);
}

// While "ubnvpd.dat" is to hold no record, a scratch "tempvpd.dat" may hold
// the only copy of its records: it is kept.
void keep_scratch(Plan &plan) {
    // An image that could not be read counts as holding no record. This has to follow plan_live,
    // whose cut can bring the image down to nothing.
    if (plan.live && plan.live->size() >= kVpdRecordSize) return;
    const std::string temp = name_of(XVPD_FILE_TEMP);
    for (Finding &f : plan.findings) {
        if (f.kind != XVPD_FINDING_LEFTOVER_TEMP) continue;
        f.repairable = false;
        f.repair = "none while ubnvpd.dat holds no record: tempvpd.dat may hold the only copy of its records "
                   "and is kept (never restored from by itself)";
        // apply goes by removals and does not look at repairable, so without this the file would
        // still be removed.
        std::erase(plan.removals, temp);
    }
}

int32_t make_plan(XVPD_STORE *store, bool from_reserve, Plan &plan) {
    Bytes live;
    ReadResult read = read_whole(store->dir, vpd_name(), live);
    if (read.state == Read::Ok) plan.live = std::move(live);
    else plan.live_why = read.why;
    plan_leftovers(plan, store->dir);
    if (from_reserve) {
        int32_t rc = plan_from_reserve(store, plan);
        if (rc != XVPD_STORE_OK) return rc;
    }
    plan_live(plan, from_reserve);
    plan_others(plan, store->dir);
    keep_scratch(plan);
    return XVPD_STORE_OK;
}

// The new "ubnvpd.dat" first, then the intent record, then the rest.
int32_t apply(XVPD_STORE *store, const Plan &plan) {
    int32_t ret_code = 0;
    const char *dir = store->dir.c_str();
    if (plan.live_changed) {
        int32_t rc = change_files(store, XVPD_STORE_OP_REPAIR, {{XVPD_FILE_VPD, *plan.live}});
        if (rc != XVPD_STORE_OK) return rc;
    }
    for (const std::string &name : plan.removals)
        if (xdfc_dir_remove(dir, name.c_str(), &ret_code) != 0) return fail_io(store, "cannot remove " + name, ret_code);
    return XVPD_STORE_OK;
}

// A streamed file's findings, again from its bytes as checked, each with
// its repair: the mended ones as the plan made them.
template <typename Tell>
void tell_streamed(Streamed &s, Tell &told) {
    std::size_t mended = 0;
    each_problem(s.name, FileKind::Vpd, s.bytes, [&](Finding &&f) {
        if (mended < s.mended.size() && s.mended[mended].kind == f.kind && s.mended[mended].offset == f.offset) {
            told(s.mended[mended++]);
            return;
        }
        f.repair = f.kind == XVPD_FINDING_EMPTY ? s.empty_repair : s.repair;
        f.repairable = false;
        told(f);
    });
}

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

extern "C" XVPD_API int32_t xvpd_store_repair(XVPD_STORE *store, uint32_t flags, XVPD_STORE_FINDING_FN each,
                                              void *context, XVPD_STORE_SUMMARY *summary) {
    if (store == nullptr || (flags & ~uint32_t{XVPD_REPAIR_APPLY | XVPD_REPAIR_FROM_RESERVE}) != 0)
        return XVPD_STORE_E_ARG;
    try {
        Plan plan;
        int32_t rc = XVPD_STORE_OK;
        bool any = false;
        {
            Lock lock(store);
            if (lock.result() != XVPD_STORE_OK) return lock.result();
            start_looks();
            rc = make_plan(store, (flags & XVPD_REPAIR_FROM_RESERVE) != 0, plan);
            if (rc == XVPD_STORE_OK) rc = failed_look(store);
            if (rc != XVPD_STORE_OK) return rc;
            for (const Finding &f : plan.findings) any = any || f.repairable;
            for (const Streamed &streamed : plan.streamed) any = any || !streamed.mended.empty();
            if ((flags & XVPD_REPAIR_APPLY) != 0 && any) rc = apply(store, plan);
        }
        bool done = rc == XVPD_STORE_OK && (flags & XVPD_REPAIR_APPLY) != 0 && any;
        XVPD_STORE_SUMMARY counts{};
        counts.files = XVPD_FILE_COUNT - 1;  // all but the change history, which has repairs of its own
        if (plan.live) counts.records = static_cast<uint32_t>(plan.live->size() / kVpdRecordSize);
        bool stopped = false;
        auto told = [&](Finding &f) {
            f.repaired = done && f.repairable;
            count(counts, f);
            if (!f.repaired && f.repairable && is_note(f)) ++counts.left;  // a repair still to make
            if (!stopped) stopped = !tell(f, each, context);
        };
        std::size_t next = 0;  // of plan.streamed
        for (std::size_t i = 0; i <= plan.findings.size(); ++i) {
            for (; next < plan.streamed.size() && plan.streamed[next].at == i; ++next)
                tell_streamed(plan.streamed[next], told);
            if (i < plan.findings.size()) told(plan.findings[i]);
        }
        if (summary != nullptr) *summary = counts;
        if (rc != XVPD_STORE_OK) return rc;
        return stopped ? fail(store, XVPD_STORE_E_STOPPED, "stopped by the caller") : succeed(store);
    } catch (const std::bad_alloc &) {
        return fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
}
