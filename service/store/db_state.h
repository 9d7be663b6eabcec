// The state shared by a store handle and its transaction handles.
#pragma once

#include <memory>
#include <string>

#include "service/store/db.h"
#include "service/store/dialect.h"
#include "service/store/pool.h"

namespace store {

struct DB::State {
  Dialect dialect;
  Settings settings;
  std::unique_ptr<Pool> pool;
  bool log_statements = false;  // Debug, or LogLevel 4
  bool log_errors = true;       // LogLevel 2 or more (0 counts as 3)
};

// The quoted key column of every table.
inline std::string KeyColumn(Dialect d) { return *QuoteIdent(d, "id"); }

}  // namespace store
