// The schema of calendar_events.db, applied by the first open of the file (open_database). Every statement changes nothing when
// its object already exists; existing tables are never altered.
#pragma once

#include "database/connection.h"

namespace sorvanti::db {

// Turns foreign keys on and creates the tables and indexes that are missing, in order; stops at
// the first failing statement.
sv::Status run_migrations(Connection& connection);

}  // namespace sorvanti::db
