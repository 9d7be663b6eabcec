// What the REST convention tests of the record collections share: the four families with their
// `query` error codes, a valid new record of each, and the suite base with small helpers.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/records_fixture.h"

namespace e2e::rest {

using Json = nlohmann::json;

struct Family {
  const char* base;
  int64_t query_code;
};
inline const Family kFamilies[] = {{"/driver/driverInstance", 130030006},
                                   {"/driver/instruct", 130040006},
                                   {"/driver/instructLog", 130050006},
                                   {"/driver/event", 130020006}};

// A valid new record of the family at `base`, made distinct by `u`.
inline Json NewRecord(const std::string& base, const std::string& u) {
  if (base == "/driver/driverInstance") {
    return {{"name", "inst-" + u},
            {"driverType", kDriverType},
            {"groupId", kGroupId},
            {"runMode", "one"},
            {"distributed", "all"}};
  }
  if (base == "/driver/instruct") {
    return {{"user", {{"id", kUserId}}},
            {"table", {{"id", kTablePump}}},
            {"tableData", {{{"id", "pump-1"}}}},
            {"command", {{"name", "start"}, {"params", {{"speed", 10}}}}}};
  }
  if (base == "/driver/instructLog") {
    return {{"type", "驱动"},
            {"serialNo", "sn-" + u},
            {"status", "success"},
            {"desc", "done"},
            {"time", "2024-05-01 08:30:00"}};
  }
  return {{"event", kEventId},
          {"table", {{"id", kTablePump}}},
          {"tableData", {{"id", "pump-1"}}},
          {"data", 3.5},
          {"time", "2024-05-01 08:30:00"}};
}

// `base` with the keys of `patch` set over it.
inline Json With(Json base, const Json& patch) {
  base.merge_patch(patch);
  return base;
}

class RecordsRestBase : public RecordsFixture {
 protected:
  // The number of records of the family: the `count` of a withoutBody query.
  int64_t Total(const std::string& base) {
    auto r = Call("GET", base + QueryParam(R"({"withoutBody":true})"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json, Json::array());
    return std::stoll(r.Header("count").empty() ? "-1" : r.Header("count"));
  }
  std::string Create(const std::string& base, const Json& body) {
    auto r = Call("POST", base, body);
    EXPECT_EQ(r.status, 200) << base << " " << r.body;
    return r.json.value("InsertedID", "");
  }
};

}  // namespace e2e::rest
