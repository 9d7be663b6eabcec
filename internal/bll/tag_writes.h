// TagWrites: the sibling of a command for one data point of one record. It resolves the tag
// definition (table schema before the record's device), records the instruct, fires the "send"
// trigger and sends the definition with the request's params on the write-tag stream; no retry,
// no conversion, no script. The exit actions are those of a command.
//
// Error codes (all status 400): 130010043 "未找到数据点" (TagDefinition), and those of a write:
// 130010034, 130010032, 130010033, 130010040, 130010043, 130010042, 130010037 and the driver-call
// codes; a failed device-record query is a plain error "查询表[%s]数据[%s]错误, %s" without a code.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/await.h"
#include "internal/bll/caller.h"
#include "internal/model/entity/documents.h"

namespace apiclient {
class Client;
}
namespace base {
class Executor;
}  // namespace base

namespace bll {

class CommandAttempts;
class DriverLink;
class TableRouting;
struct Attempt;

// The definition of tag `wt.id`: the first entry of the table's `device.tags` with that text
// `id`, else the first of the record's, copied, with `params` set to the request's (null
// included). Pure; safe on any thread.
errors::Result<nlohmann::json> TagDefinition(const entity::WriteTag& wt,
                                             const entity::TableStruct& table,
                                             const entity::TableDataSchema& record);

class TagWrites {
 public:
  // Writes run on `command_road`, like commands; `api` reads table schemas.
  TagWrites(std::shared_ptr<apiclient::Client> api, CommandAttempts& attempts,
            const TableRouting& routing, DriverLink& link, base::Executor& command_road);

  // Writes one tag of one record (no retry, no script); the driver's answer. `done` runs on the
  // command road after the exit actions, or at once with 503 / 100030005 when the road's queue is
  // full.
  void WriteTagAsync(const base::Context& ctx, Caller caller, entity::WriteTag tag,
                     Done<nlohmann::json> done);
  errors::Result<nlohmann::json> WriteTag(const base::Context& ctx, const Caller& caller,
                                          const entity::WriteTag& tag);

 private:
  // The one attempt of a write; `done` runs on the command road after the exit actions.
  void WriteOnce(const base::Context& ctx, const Caller& caller, const entity::WriteTag& wt,
                 Done<nlohmann::json> done);
  // Steps up to the encoded definition; the "send" trigger fires once the definition is resolved.
  errors::Result<std::string> Prepare(Attempt& a, const Caller& caller,
                                      const entity::WriteTag& wt);

  std::shared_ptr<apiclient::Client> api_;
  CommandAttempts& attempts_;
  const TableRouting& routing_;
  DriverLink& link_;
  base::Executor& command_road_;
};

}  // namespace bll
