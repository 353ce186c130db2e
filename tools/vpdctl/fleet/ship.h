// One ship: a console's store sent into the fleet's database in one
// transaction, whole the first time, then only what changed since the
// cursor kept in the database.
#pragma once

#include <cstdint>
#include <string>

#include "pg_session.h"
#include "store_snapshot.h"

namespace vpdctl::fleet {

// How a ship found what to send.
enum class ShipMode {
    First,    // the console's first ship: everything
    History,  // the change history's entries after the cursor
    Compare,  // the store's records compared with the console's rows (no
              // usable history: none, another one, entries dropped, a rebuild)
};
const char *mode_name(ShipMode mode);

struct ShipOutcome {
    std::string console_id;
    ShipMode mode = ShipMode::First;
    uint64_t rows_written = 0;   // record rows added or replaced
    uint64_t rows_removed = 0;   // record rows removed (gone or replaced)
    uint64_t entries_sent = 0;   // history entries added
    uint64_t records = 0;        // the console's records after the ship
    uint64_t last_sequence = 0;  // the cursor after the ship
    bool changed = false;        // false: the database already held it all, nothing written
};

// The console's name from its configuration record: "MT-MODEL-SERIAL";
// empty when the store has none or it names no machine.
std::string console_of(const StoreSnapshot &snapshot);

// Sends the snapshot as the console's in one transaction: committed whole,
// or (on any failure, thrown) rolled back whole.  The schema must be
// current (migrate).
ShipOutcome ship(Session &session, const StoreSnapshot &snapshot, const std::string &console_id);

}  // namespace vpdctl::fleet
