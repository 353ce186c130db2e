// The fleet's schema in the database: the tables the ships fill, the views
// that are the stable interface (fleet_records, fleet_history,
// fleet_consoles; vpdctl-fleet(7)), and the migrations that build it in
// steps.  fleet_migrations holds a row for every step applied.
#pragma once

#include "pg_session.h"

namespace vpdctl::fleet {

// The version of the schema this tool writes and reads.
inline constexpr int kSchemaVersion = 1;

// Brings the schema to kSchemaVersion in one transaction of its own,
// creating it on first use; a schema of a newer version is refused
// (kExitNewerSchema) and left as it is.
void migrate(Session &session);

}  // namespace vpdctl::fleet
