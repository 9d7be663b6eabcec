// The event lists users run most, over 1,000,000 driver_event rows, through the event store:
// the plan and the time per query before the project's indexes exist and after the store added
// them on its first use of the table.
#pragma once

#include <string>

#include "service/store/db.h"

namespace benchquery {

// Ten event ids, five tables, a thousand records, one row a second from 2024-04-01 00:00:00.
inline constexpr char kFirstTime[] = "2024-04-01 00:00:00";

// Fills the project's driver_event table with `rows` rows unless it holds that many already.
void FillEvents(store::DB& db, const std::string& project, long rows);

// Drops the project's own indexes of the table, then for each common list prints its plan and
// mean time per query without them, lets the event store add them, and prints both again.
void CommonLists(const char* name, store::DB& db, const std::string& project, int queries);

// Runs `fn` on one pooled connection of `db` (exits the process on failure).
void OnConn(store::DB& db, const std::function<void(store::Conn&)>& fn);
void Must(const errors::Status& s, const char* what);

}  // namespace benchquery
