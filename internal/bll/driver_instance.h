// DriverInstance: the business object the REST layer calls for driver instances. Each operation
// forwards unchanged to DriverInstanceBase (see there for rules and error codes); changing an
// instance does not reload any driver by itself.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "errors/error.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/bll/page.h"
#include "internal/model/entity/driver_instance.h"
#include "service/store/query_option.h"

namespace bll {

class DriverInstance {
 public:
  // base: the rules every operation forwards to.
  explicit DriverInstance(std::shared_ptr<DriverInstanceBase> base);

  errors::Status Create(const base::Context& ctx, const std::string& project,
                        const std::string& user_id, entity::DriverInstanceSchema* form);
  errors::Status Update(const base::Context& ctx, const std::string& project, const std::string& id,
                        entity::DriverInstanceSchema form);
  errors::Status Replace(const base::Context& ctx, const std::string& project,
                         const std::string& id, entity::DriverInstanceSchema form);
  errors::Result<entity::DriverInstanceSchema> Get(const base::Context& ctx,
                                                   const std::string& project,
                                                   const std::string& id);
  errors::Result<Page<entity::DriverInstanceSchema>> Query(const base::Context& ctx,
                                                           const std::string& project,
                                                           store::QueryOption q);
  errors::Status Delete(const base::Context& ctx, const std::string& project,
                        const std::string& id);

 private:
  std::shared_ptr<DriverInstanceBase> base_;
};

}  // namespace bll
