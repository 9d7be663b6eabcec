// TableRouting: which driver service serves a table (srvIdConfig), as the last reload recorded it.
// Entries are only added or overwritten. Safe on any thread.
#pragma once

#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "errors/error.h"
#include "internal/model/entity/documents.h"

namespace bll {

class TableRouting {
 public:
  // Records `service_id` as the server of each of `tables` in the project.
  void Record(const std::string& project_id, std::span<const entity::TableSchema> tables,
              const std::string& service_id);
  // The service that serves the table; none when no reload recorded one.
  std::optional<std::string> ServiceOfTable(const std::string& project_id,
                                            const std::string& table_id) const;
  // The same, with 130010037 when none.
  errors::Result<std::string> ServingService(const std::string& project_id,
                                             const std::string& table_id) const;

 private:
  mutable std::shared_mutex mu_;
  // "<project>_<table>" to the service id.
  std::unordered_map<std::string, std::string> served_;
};

}  // namespace bll
