// TableRouting: the table-to-service record.
#include "internal/bll/table_routing.h"

#include <mutex>

#include "errors/codes.h"
#include "errors/response_error.h"

namespace bll {
namespace {

// Record and ServiceOfTable must build the same key, so both call this: project "p1" and table
// "t9" give "p1_t9".
std::string ServedKey(const std::string& project_id, const std::string& table_id) {
  return project_id + "_" + table_id;
}

}  // namespace

void TableRouting::Record(const std::string& project_id,
                          std::span<const entity::TableSchema> tables,
                          const std::string& service_id) {
  // The exclusive lock spans the whole loop, so a reader sees either none or all of this call's
  // changes. A table recorded earlier is moved to the new service.
  std::unique_lock lock(mu_);
  for (const auto& table : tables) served_[ServedKey(project_id, table.id)] = service_id;
}

std::optional<std::string> TableRouting::ServiceOfTable(const std::string& project_id,
                                                        const std::string& table_id) const {
  std::shared_lock lock(mu_);
  auto it = served_.find(ServedKey(project_id, table_id));
  if (it == served_.end()) return std::nullopt;
  // Returns a copy, made while the lock is still held, so a later Record can't change what the
  // caller got.
  return it->second;
}

errors::Result<std::string> TableRouting::ServingService(const std::string& project_id,
                                                         const std::string& table_id) const {
  // The record maps to texts only, so a service id that is not a text (130010038) cannot occur.
  auto service = ServiceOfTable(project_id, table_id);
  // An unrecorded table becomes a 400 here, which lets a tag write end before anything is sent.
  if (!service) {
    return errors::Fail(errors::New400Response(errors::kCodeDriverDeviceServiceNotFound,
                                               errors::kMsgDriverDeviceServiceNotFound));
  }
  return *service;
}

}  // namespace bll
