// The kill soak's view of the store: the fields of a VPD record that a
// worker sets (the rebuilds never touch them), the worker's locations, its
// journal, and the calls through which it reads and changes the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "xvpd_struct.h"

namespace soak {

inline constexpr std::size_t kRecordSize = 129;
inline constexpr std::size_t kConfigSize = 77;
inline constexpr std::size_t kProfileSize = 611;

// The fields of a record that a worker sets.  Texts are stored without their
// NUL; an empty string is a field of NULs (cleared by an alter-null).
struct Contents {
    std::string part_number, field_39, field_52, field_65, ccin, field_120;
    bool operator==(const Contents &) const = default;
};

std::string encode(const Contents &c);
Contents decode(const std::string &text);

// The location of worker w's slot s: "WwwLss", all of one length, so that no
// location is part of another (a move replaces every occurrence).
std::string location_of(int worker, int slot);
inline constexpr int kSeedRecords = 3;
std::string seed_location(int i);
Contents seed_contents(int i);

inline constexpr int kAdding = 1 << 8;  // an add: the slot holds no record

// One change a worker makes, as its journal holds it.
struct Change {
    uint64_t seq = 0;
    char op = 0;            // A alter/add, N alter-null, M move, D delete,
                            // C configuration, P profile, U/F/L rebuilds
    int slot = -1, to = -1; // the slot; M: the slot it moves to
    int given = 0;          // A, N: the fields given (bit i: field i), kAdding
    Contents before, after; // A, N: the record before and after
    std::string tag;        // C, P: the value written
    bool may_be_unmade = false; // killed, and made or not the store is the same
};

// What a worker's journal says: the committed state of its slots, every
// configuration and profile value it tried, and the change in flight (written
// before its call, without an outcome).
struct Journal {
    std::map<int, Contents> slots;
    std::vector<std::string> config_tags, profile_tags;
    std::optional<Change> in_flight;
    std::vector<Change> landed;  // every change that took effect, in order
    uint64_t next_seq = 1;
    uint64_t committed = 0;
    uint64_t resolved_old = 0, resolved_new = 0;
};

Journal read_journal(const std::string &path);

// Appends one line and syncs it before returning.
void append_line(int fd, const std::string &line);
std::string begin_line(const Change &c);
std::string commit_line(uint64_t seq, int32_t rc, int32_t code);
// How a restarted worker found its killed change: not made, made, a
// change of the whole store (configuration, profile, rebuild) that is
// judged at the end, or a change that leaves its records as they were (an
// alter to the same values), which the store cannot tell made or not.
enum class Resolution { Old = 0, New = 1, StoreWide = 2, Unchanged = 3 };
std::string resolved_line(uint64_t seq, Resolution how);

// Applies a change that landed to the slots.
void apply_change(std::map<int, Contents> &slots, const Change &c);
// The same to the journal: its slots, and the change kept among the landed.
void apply_landed(Journal &j, const Change &c);

// What a request of these locations finds: present slots with their contents.
// Returns false (with a reason) when the call itself fails.
bool look_up(int worker, const std::vector<int> &slots, std::map<int, Contents> &found,
             std::string &why);

// Whether the store shows the change as not made (Old), made (New), or
// either (Unchanged: both leave the same records); false when it shows
// neither.
bool resolve(int worker, const std::map<int, Contents> &slots, const Change &c, Resolution &how,
             std::string &why);

// One call of xvpd_mgr for the change.  Returns the call's result; `code`
// is the record's return_code.
int32_t make_change(int worker, const Change &c, int32_t &code);

// The random change a worker makes next, given its committed slots: a
// rebuild with the given chance (percent), else an alter or add (40 %), an
// alter-null (16 %), a move (14 %), a delete (14 %), a configuration or a
// profile alter (8 % each).
Change next_change(std::mt19937_64 &rng, int worker, int slots_per_worker, int rebuild_percent,
                   const std::map<int, Contents> &slots, uint64_t seq);

// The text of a configuration or profile value within its field.
std::string config_tag_of(const uint8_t *config_record);
std::string profile_tag_of(const uint8_t *profile_record);

// Copies a text into a fixed-width field and NUL-fills the rest.
void put_text(char *field, std::size_t width, const std::string &text);

}  // namespace soak
