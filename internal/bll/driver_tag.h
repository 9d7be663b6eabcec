// Tag writes: resolving a tag definition, and the single attempt of a write (driver_tag.cpp).
//
// Error codes (all status 400): 130010043 "未找到数据点" (tag), and those of writeTag: 130010034,
// 130010032, 130010033, 130010040, 130010043, 130010042, 130010037 and the driver-call codes; a
// failed device-record query is a plain error "查询表[%s]数据[%s]错误, %s" without a code.
#pragma once

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/driver.h"
#include "internal/model/entity/documents.h"

namespace bll {

// The definition of tag `wt.id`: the first entry of the table's `device.tags` with that text
// `id`, else the first of the record's, copied, with `params` set to the request's (null
// included). Pure; safe on any thread.
errors::Result<nlohmann::json> tag(const entity::WriteTag& wt, const entity::TableStruct& table,
                                   const entity::TableDataSchema& record);

// The one attempt of a tag write; `done` runs on the workers after the exit actions.
void writeTag(Driver& d, const base::Context& ctx, const Caller& caller, const entity::WriteTag& wt,
              Done<nlohmann::json> done);

}  // namespace bll
