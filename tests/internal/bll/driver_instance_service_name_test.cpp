// The name under which the operation backend runs an instance's service, per run environment.
#include <gtest/gtest.h>

#include "internal/bll/driver_instance_base.h"

namespace bll {
namespace {

TEST(ServiceNameTest, FollowsTheBackendsRunEnvironment) {
  entity::DriverInstanceSchema instance;
  instance.id = "i1";
  instance.name = "泵房驱动";
  instance.driverType = "modbus";
  struct Case {
    const char* run_env;
    const char* name;
  };
  const Case cases[] = {
      {"docker", "p1-i1-modbus"}, {"k3s", "p1-i1-modbus"}, {"windows", "i1-modbus"},
      {"", "泵房驱动"},           {"linux", "泵房驱动"},   {"Docker", "泵房驱动"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceName(c.run_env, "p1", instance), c.name) << "runEnv " << c.run_env;
  }
}

}  // namespace
}  // namespace bll
