/*
 * Makes random changes to a VPD store through xvpd_mgr, keeps them in a text journal and judges
 * from both whether a change cut off by a kill took effect. next_change draws a change from the
 * slots held so far, begin_line and append_line put it on disk, make_change carries it out, and
 * commit_line records the outcome. After a restart read_journal replays those lines into slots and
 * a change in flight, which resolve compares with what look_up finds in the store. The kFields
 * table ties these steps together: its order is the order of the journal text and of the bits in
 * Change::given.
 */
#include "soak_store.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace soak {
namespace {

// Holds no '/', blank or '~', so a random value cannot be taken for a separator of encode, a gap
// between journal words or the mark for no value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Stands for an empty tag in the journal: without a word there, the last extraction in
// read_journal would fail and the whole begin line would be dropped.
constexpr char kNoValue[] = "~";

// A field filled to its full width without a NUL is read whole, not past its end.
std::string text_in(const char *field, std::size_t width) {
    return std::string(field, strnlen(field, width));
}

// A raw field: all NULs is empty, anything else is its bytes.
std::string raw_in(const void *field, std::size_t width) {
    const auto *bytes = static_cast<const uint8_t *>(field);
    for (std::size_t i = 0; i < width; ++i) {
        // One byte other than NUL makes the whole width the value, trailing NULs included. A raw
        // value therefore compares equal after a round trip only if it was written at full width,
        // as the lengths in kFields see to.
        if (bytes[i] != 0) return std::string(static_cast<const char *>(field), width);
    }
    return "";
}

// Uses the full width and leaves no room for a NUL, unlike put_text. An empty value clears the
// field to NULs, which raw_in reads back as empty.
void put_raw(void *field, std::size_t width, const std::string &value) {
    std::memset(field, 0, width);
    std::memcpy(field, value.data(), value.size() < width ? value.size() : width);
}

std::string random_text(std::mt19937_64 &rng, std::size_t n) {
    // The bounds are inclusive and sizeof counts the closing NUL: 36 characters make 37 bytes, so
    // the last index is 35.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string s(n, ' ');
    for (char &c : s) c = kAlphabet[pick(rng)];
    return s;
}

// The six fields in one order, with their widths in the interface record.
struct FieldRef {
    std::string Contents::*member;
    std::size_t width;  // of the field
    // One less than the width for a text, which needs its NUL, and the full width for a raw field.
    std::size_t length; // of a value the soak writes
    bool raw;
};

// The position here is the bit number in Change::given, the case number in input_field and the
// place in the encoded text. Reordering the rows changes how existing journals are read.
constexpr FieldRef kFields[] = {
    {&Contents::part_number, 13, 12, false}, {&Contents::field_39, 13, 13, true},
    {&Contents::field_52, 13, 12, false},    {&Contents::field_65, 13, 12, false},
    {&Contents::ccin, 5, 4, false},          {&Contents::field_120, 7, 7, true}};

// The cases must follow the order of kFields; the default stands for index 5, the one field here
// that lies in in_vpd2.
char *input_field(XVPD_STRUCT &r, std::size_t i) {
    switch (i) {
    case 0: return r.in_vpd1.part_number;
    case 1: return reinterpret_cast<char *>(r.in_vpd1.field_39);
    case 2: return r.in_vpd1.field_52;
    case 3: return r.in_vpd1.field_65;
    case 4: return r.in_vpd1.ccin;
    default: return reinterpret_cast<char *>(r.in_vpd2.field_120);
    }
}

// The widths repeat those of kFields. Cleared fields come back as empty strings, so the result can
// be compared directly with the Contents kept from the journal.
Contents contents_of_output(const XVPD_STRUCT &r) {
    Contents c;
    c.part_number = text_in(r.out_vpd1.part_number, 13);
    c.field_39 = raw_in(r.out_vpd1.field_39, 13);
    c.field_52 = text_in(r.out_vpd1.field_52, 13);
    c.field_65 = text_in(r.out_vpd1.field_65, 13);
    c.ccin = text_in(r.out_vpd1.ccin, 5);
    c.field_120 = raw_in(r.out_vpd2.field_120, 7);
    return c;
}

// How one input field is given: left blank (unchanged), empty (cleared by an
// alter-null) or with a value.
void give_field(XVPD_STRUCT &r, std::size_t i, const std::string *value) {
    char *field = input_field(r, i);
    const FieldRef &f = kFields[i];
    if (value == nullptr) {
        std::memset(field, ' ', f.width);
        // A text stays terminated even when blank; a raw field is blank over its full width.
        if (!f.raw) field[f.width - 1] = '\0';
    } else if (f.raw) {
        put_raw(field, f.width, *value);
    } else {
        put_text(field, f.width, *value);
    }
}

// Every input VPD field blank: nothing is changed unless given.
void blank_vpd_input(XVPD_STRUCT &r) {
    std::memset(&r.in_vpd1, ' ', sizeof r.in_vpd1);
    std::memset(&r.in_vpd2, ' ', sizeof r.in_vpd2);
    // Only the texts outside kFields are terminated here; give_field does it for the others.
    r.in_vpd1.time_stamp[sizeof r.in_vpd1.time_stamp - 1] = '\0';
    r.in_vpd2.machine_type[sizeof r.in_vpd2.machine_type - 1] = '\0';
    r.in_vpd2.model[sizeof r.in_vpd2.model - 1] = '\0';
    r.in_vpd2.serial_number[sizeof r.in_vpd2.serial_number - 1] = '\0';
}

// The blanking must come before the fields are given, since it overwrites both input areas. With
// c.given = 5, bits 0 and 2, part_number and field_52 get their values from c.after and the other
// four stay blank.
void fill_alter(XVPD_STRUCT &r, int worker, const Change &c) {
    put_text(r.fru_location, sizeof r.fru_location, location_of(worker, c.slot));
    blank_vpd_input(r);
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        bool given = (c.given & (1 << i)) != 0;
        give_field(r, i, given ? &(c.after.*kFields[i].member) : nullptr);
    }
    // kAdding is bit 8, clear of the field bits 0 to 5. These three values go in only with a new
    // record and are not part of Contents, so later comparisons do not cover them.
    if (c.given & kAdding) {
        put_text(r.in_vpd2.machine_type, sizeof r.in_vpd2.machine_type, "9117");
        put_text(r.in_vpd2.model, sizeof r.in_vpd2.model, "570");
        put_text(r.in_vpd2.serial_number, sizeof r.in_vpd2.serial_number, "SOAK0001");
    }
}

// The call's result and the record's own code are kept apart, because a commit line carries both
// and read_journal takes a change as landed only when both are 0.
int32_t run_one(XVPD_STRUCT &r, int32_t &code) {
    int32_t rc = xvpd_mgr(&r);
    code = r.return_code;
    xvpd_free(&r);
    return rc;
}

}  // namespace

// Keeps the last byte for the NUL, so a text of 12 characters fits a field of 13 and a longer one
// is cut. The width must be at least 1, as width - 1 is unsigned.
void put_text(char *field, std::size_t width, const std::string &text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size() < width - 1 ? text.size() : width - 1);
}

// Empty fields keep their slashes: seed_contents(1) gives SEEDPN000001//SEED52//SD01/ and six
// empty fields give five slashes. The result is thus one word that is not empty, as the journal
// needs, provided no value holds a blank or a slash.
std::string encode(const Contents &c) {
    std::string out;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        if (i != 0) out += '/';
        out += c.*kFields[i].member;
    }
    return out;
}

// Needs all six parts: after the last one found, at lies past the end and a further substr would
// throw. read_journal calls this only once the tag behind both texts has been read, so neither
// text was cut short.
Contents decode(const std::string &text) {
    Contents c;
    std::size_t at = 0;
    for (const FieldRef &f : kFields) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        c.*f.member = text.substr(at, end - at);
        at = end + 1;
    }
    return c;
}

std::string location_of(int worker, int slot) {
    char text[16];
    // Worker 3 and slot 7 give W03L07. The length stays equal only while both numbers are within 0
    // to 99.
    std::snprintf(text, sizeof text, "W%02dL%02d", worker, slot);
    return text;
}

std::string seed_location(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "SEEDL%d", i);
    return text;
}

Contents seed_contents(int i) {
    std::string n = std::to_string(i);
    // With a one-digit i the part number has 12 characters and the ccin 4, which just fill their
    // fields beside the NUL.
    return Contents{"SEEDPN00000" + n, "", "SEED52", "", "SD0" + n, ""};
}

// The order of the words must match the extraction in read_journal. An update rebuild with number
// 7 is written as: B 7 U -1 -1 0 ///// ///// ~
std::string begin_line(const Change &c) {
    std::ostringstream out;
    out << "B " << c.seq << ' ' << c.op << ' ' << c.slot << ' ' << c.to << ' ' << c.given << ' '
        << encode(c.before)
        << ' ' << encode(c.after) << ' ' << (c.tag.empty() ? kNoValue : c.tag) << '\n';
    return out.str();
}

std::string commit_line(uint64_t seq, int32_t rc, int32_t code) {
    return "C " + std::to_string(seq) + ' ' + std::to_string(rc) + ' ' + std::to_string(code) + '\n';
}

// The enum's number goes into the file, so the values of Resolution are part of the journal
// format.
std::string resolved_line(uint64_t seq, Resolution how) {
    return "R " + std::to_string(seq) + ' ' + std::to_string(static_cast<int>(how)) + '\n';
}

void append_line(int fd, const std::string &line) {
    const char *p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // A write may take only part of the line; the loop goes on with the rest. An error ends
        // the process at once, so no change is made without its line in the journal.
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            std::perror("kill soak: journal write");
            _exit(4);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) {
        std::perror("kill soak: journal sync");
        _exit(4);
    }
}

void apply_change(std::map<int, Contents> &slots, const Change &c) {
    switch (c.op) {
    case 'A':
    case 'N': slots[c.slot] = c.after; break;
    // The copy must come before the erase, and the source slot must exist, or operator[] would
    // create an empty record and move that.
    case 'M': slots[c.to] = slots[c.slot]; slots.erase(c.slot); break;
    case 'D': slots.erase(c.slot); break;
    // Configuration, profile and rebuild changes leave the slots as they are.
    default: break;
    }
}

void apply_landed(Journal &j, const Change &c) {
    apply_change(j.slots, c);
    j.landed.push_back(c);
}

Journal read_journal(const std::string &path) {
    Journal j;
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    // Only lines closed by a newline are taken; a tail without one is left out.
    for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
        // A line cut short by a kill inside its write was closed by the
        // next start; it does not parse and is passed over.
        std::istringstream line(all.substr(at, end - at));
        char kind = 0;
        uint64_t seq = 0;
        if (!(line >> kind >> seq)) continue;
        // Raised before the rest of the line is parsed, so the number of a damaged line is not
        // given out again.
        if (seq >= j.next_seq) j.next_seq = seq + 1;
        if (kind == 'B') {
            Change c;
            std::string before, after;
            c.seq = seq;
            if (!(line >> c.op >> c.slot >> c.to >> c.given >> before >> after >> c.tag)) continue;
            c.before = decode(before);
            c.after = decode(after);
            if (c.tag == kNoValue) c.tag.clear();
            // Tags are gathered at the begin line, whatever the outcome, since a killed call may
            // have written its value.
            if (c.op == 'C') j.config_tags.push_back(c.tag);
            if (c.op == 'P') j.profile_tags.push_back(c.tag);
            j.in_flight = c;
            continue;
        }
        // An outcome counts only for the change in flight with the same number, so a second
        // outcome for it is passed over.
        if (!j.in_flight || j.in_flight->seq != seq) continue;
        int32_t first = 0, second = 0;
        if (kind == 'C') {
            if (!(line >> first >> second)) continue;
            ++j.committed;
            // A failed call still counts as committed and ends the flight, but leaves the slots
            // alone.
            if (first == 0 && second == 0) apply_landed(j, *j.in_flight);
        } else if (kind == 'R') {
            if (!(line >> first)) continue;
            auto how = static_cast<Resolution>(first);
            // Must be set before apply_landed copies the change into landed.
            if (how == Resolution::Unchanged) j.in_flight->may_be_unmade = true;
            if (how == Resolution::New || how == Resolution::Unchanged) apply_landed(j, *j.in_flight);
            if (how == Resolution::New || how == Resolution::Unchanged) ++j.resolved_new;
            if (how == Resolution::Old) ++j.resolved_old;
        } else {
            continue;
        }
        j.in_flight.reset();
    }
    return j;
}

bool look_up(int worker, const std::vector<int> &slots, std::map<int, Contents> &found,
             std::string &why) {
    found.clear();
    // Without this, chain[0] below would not exist.
    if (slots.empty()) return true;
    // Sized once and not grown afterwards, because the records point at each other through next.
    std::vector<XVPD_STRUCT> chain(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::memset(&chain[i], 0, sizeof chain[i]);
        chain[i].command = XVPD_REQUEST;
        put_text(chain[i].fru_location, sizeof chain[i].fru_location, location_of(worker, slots[i]));
        chain[i].next = i + 1 < slots.size() ? &chain[i + 1] : nullptr;
    }
    int32_t rc = xvpd_mgr(&chain[0]);
    xvpd_free(&chain[0]);
    // A result of 2 is let through like 0; the loop below then judges each record by its own code.
    // A slot not found is left out of the map, which is how resolve sees it as absent.
    if (rc != 0 && rc != 2) {
        why = "request call returned " + std::to_string(rc) + " (code " +
              std::to_string(chain[0].return_code) + ")";
        return false;
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (chain[i].return_code == XVPD_RC_OK) {
            found[slots[i]] = contents_of_output(chain[i]);
        } else if (chain[i].return_code != XVPD_RC_NOT_FOUND) {
            why = "request of " + location_of(worker, slots[i]) + " gave code " +
                  std::to_string(chain[i].return_code);
            return false;
        }
    }
    return true;
}

// Builds both possible states of the touched slots alone and compares them with the store. For a
// move from 3 to 5 the old state holds only 3 and the new one only 5; finding both or none is a
// failure. Changes of the whole store have no slot and cannot be judged here.
bool resolve(int worker, const std::map<int, Contents> &slots, const Change &c, Resolution &how,
             std::string &why) {
    std::vector<int> touched{c.slot};
    if (c.op == 'M') touched.push_back(c.to);
    std::map<int, Contents> found;
    if (!look_up(worker, touched, found, why)) return false;
    std::map<int, Contents> old_state, new_state;
    for (int s : touched) {
        auto it = slots.find(s);
        if (it != slots.end()) old_state[s] = it->second;
    }
    new_state = old_state;
    apply_change(new_state, c);
    // Tested first, because otherwise a change that alters nothing would pass as New.
    if (found == new_state && found == old_state) {
        how = Resolution::Unchanged;
        return true;
    }
    if (found == new_state || found == old_state) {
        how = found == new_state ? Resolution::New : Resolution::Old;
        return true;
    }
    why = "the killed change " + std::string(1, c.op) + " of " + location_of(worker, c.slot) +
          " left the store neither old nor new";
    return false;
}

int32_t make_change(int worker, const Change &c, int32_t &code) {
    XVPD_STRUCT r;
    std::memset(&r, 0, sizeof r);
    switch (c.op) {
    case 'A':
    case 'N':
        // Both commands share fill_alter; they differ in that next_change lets only an alter-null
        // clear a field.
        r.command = c.op == 'A' ? XVPD_ALTER : XVPD_ALTER_NULL;
        fill_alter(r, worker, c);
        break;
    case 'M':
        r.command = XVPD_MOVE;
        put_text(r.fru_location, sizeof r.fru_location, location_of(worker, c.slot));
        put_text(r.new_fru_location, sizeof r.new_fru_location, location_of(worker, c.to));
        break;
    case 'D':
        r.command = XVPD_DELETE;
        put_text(r.fru_location, sizeof r.fru_location, location_of(worker, c.slot));
        break;
    case 'C':
        r.command = XVPD_CONFIG_ALTER;
        std::memset(&r.in_config, ' ', sizeof r.in_config);
        // config_tag_of reads this value back at offset 30 of the stored record.
        put_text(r.in_config.field_30, sizeof r.in_config.field_30, c.tag);
        break;
    case 'P':
        r.command = XVPD_PROFILE_ALTER;
        std::memset(&r.in_profile, ' ', sizeof r.in_profile);
        put_text(r.in_profile.field_36, sizeof r.in_profile.field_36, c.tag);
        break;
    case 'U': r.command = XVPD_UPDATE_COMMON; break;
    case 'F': r.command = XVPD_FIX_COMMON; break;
    // Takes L, and any other letter too.
    default: r.command = XVPD_CLEANUP_VPD; break;
    }
    return run_one(r, code);
}

Change next_change(std::mt19937_64 &rng, int worker, int slots_per_worker, int rebuild_percent,
                   const std::map<int, Contents> &slots, uint64_t seq) {
    Change c;
    c.seq = seq;
    std::vector<int> present, absent;
    for (int s = 0; s < slots_per_worker; ++s) (slots.count(s) ? present : absent).push_back(s);
    // The list must not be empty, as size() - 1 would wrap. The choice of op below sees to that:
    // N, M and D need a present slot, and M an absent one as well.
    auto any_of = [&rng](const std::vector<int> &v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };
    int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < rebuild_percent) {
        const char rebuilds[] = {'U', 'F', 'L'};
        // The roll is used again to pick the kind: at 6 percent the rolls 0 to 5 give each rebuild
        // twice.
        c.op = rebuilds[roll % 3];
        return c;
    }
    // The 74 outcomes split into 30 A, 12 N, 10 M, 10 D, 6 C and 6 P. With no record present all
    // of them become A, and with no free slot a move becomes a delete.
    roll = std::uniform_int_distribution<int>(0, 73)(rng);
    char tag_kind = 0;
    if (roll < 30 || present.empty()) {
        c.op = 'A';
    } else if (roll < 42) {
        c.op = 'N';
    } else if (roll < 52) {
        c.op = absent.empty() ? 'D' : 'M';
    } else if (roll < 62) {
        c.op = 'D';
    } else if (roll < 68) {
        tag_kind = 'C';
    } else {
        tag_kind = 'P';
    }
    if (tag_kind != 0) {
        c.op = tag_kind;
        char text[16];
        // The remainder keeps the number at eight digits: worker 3, change 41 and kind C give
        // W03C00000041, 12 characters.
        std::snprintf(text, sizeof text, "W%02d%c%08llu", worker, tag_kind,
                      static_cast<unsigned long long>(seq % 100000000));
        c.tag = text;
        return c;
    }
    if (c.op == 'A') {
        // Any slot will do: a free one makes this an add, a taken one an alter.
        c.slot = std::uniform_int_distribution<int>(0, slots_per_worker - 1)(rng);
    } else {
        c.slot = any_of(present);
    }
    auto it = slots.find(c.slot);
    bool adding = it == slots.end();
    if (!adding) c.before = it->second;
    // Fields that are not given keep their old value, so after is always the whole record that
    // apply_change stores.
    c.after = c.before;
    if (c.op == 'M') {
        c.to = any_of(absent);
        return c;
    }
    if (c.op == 'D') return c;
    if (adding) c.given = kAdding;
    // An add sets all six bits in one pass, 256 + 63 = 319. An alter skips each field with an even
    // chance, so the pass is repeated until at least one is given.
    while ((c.given & ~kAdding) == 0) {
        for (std::size_t i = 0; i < std::size(kFields); ++i) {
            // An add gives every field; an alter some of them, new values;
            // an alter-null some, each a new value or cleared.
            if (!adding && std::uniform_int_distribution<int>(0, 1)(rng) == 0) continue;
            c.given |= 1 << i;
            bool clear = c.op == 'N' && std::uniform_int_distribution<int>(0, 1)(rng) == 0;
            c.after.*kFields[i].member = clear ? "" : random_text(rng, kFields[i].length);
        }
    }
    return c;
}

// The record must hold at least 43 bytes, 30 before the field and 13 in it.
std::string config_tag_of(const uint8_t *config_record) {
    return text_in(reinterpret_cast<const char *>(config_record) + 30, 13);
}

// Reads bytes 36 to 71, so the record must hold at least 72.
std::string profile_tag_of(const uint8_t *profile_record) {
    return text_in(reinterpret_cast<const char *>(profile_record) + 36, 36);
}

}  // namespace soak
