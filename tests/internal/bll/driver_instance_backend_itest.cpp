// Driver-instance rules that reach the operation backend (backend-sim): the running state of a
// list query and the service removal of Delete, with each failure class of the backend and
// the requests the backend actually received.
#include "errors/codes.h"
#include "errors/response_error.h"
#include "tests/internal/bll/driver_instance_fixture.h"

namespace bll::testing {
namespace {

using store::testing::CodeOf;
using CodeStatus = std::pair<int64_t, int64_t>;  // code and HTTP status

class DriverInstanceBackendTest : public DriverInstanceTest {
 protected:
  // The backend lists the service of instance "a" (docker naming) as running.
  Json Services() const {
    return {{"services",
             {{"runEnv", "docker"},
              {"services",
               {{{"name", project_ + "-a-modbus"}, {"state", "running"}},
                {{"name", "b"}, {"state", "exited"}}}}}}};
  }
  void CreateTwo() {
    Create({{"id", "a"}, {"name", "alpha"}});
    Create({{"id", "b"}, {"name", "beta"}, {"driverType", "opcua"}});
  }
  std::vector<Json> RequestsTo(const std::string& method, const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : backend_->Requests()) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }
};

TEST_P(DriverInstanceBackendTest, StateOneFillsEveryInstanceFromTheServiceList) {
  StartBackend(Services());
  CreateTwo();
  auto page = Query(
      {{"project", {{"state", 1}, {"driverType", 1}}}, {"sort", {{"id", 1}}}, {"withCount", true}});
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->count, 2);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].state, "running");
  // "b" is the service name only outside docker and k3s; here the backend lists no such service.
  EXPECT_EQ(page->items[1].state, "none");
  auto sent = RequestsTo("GET", "/api/backend/service");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["verified"], true);

  // Any other value of `state` is dropped from the projection and asks the backend nothing.
  for (const Json& other : {Json(true), Json(2), Json("1")}) {
    SCOPED_TRACE(other.dump());
    page = Query({{"project", {{"state", other}}}});
    ASSERT_TRUE(page.has_value()) << page.error().Text();
    for (const auto& s : page->items) EXPECT_EQ(s.state, "") << s.id;
  }
  EXPECT_EQ(RequestsTo("GET", "/api/backend/service").size(), 1u);
}

TEST_P(DriverInstanceBackendTest, StateFailuresCarryTheirCodes) {
  const std::string path = "/api/backend/service";
  StartBackend({{"errors",
                 {{{"method", "GET"},
                   {"path", path},
                   {"status", 503},
                   {"error", {{"code", 9}, {"message", "容器服务不可用"}}}}}}});
  CreateTwo();
  auto answer = Query({{"project", {{"state", 1}}}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(CodeOf(answer.error()), CodeStatus(errors::kCodeInstanceQueryBackendError, 400));
  EXPECT_EQ(answer.error().Response()->Message, "容器服务不可用");

  StartBackend(
      {{"errors", {{{"method", "GET"}, {"path", path}, {"status", 500}, {"body", "<html>"}}}}});
  auto undecodable = Query({{"project", {{"state", 1}}}});
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(CodeOf(undecodable.error()).first, errors::kCodeInstanceQueryErrorDecode);

  auto settings = Settings();
  settings.Backend.SigningKey = "not a key";
  Use(settings);
  auto unsigned_ = Query({{"project", {{"state", 1}}}});
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_EQ(CodeOf(unsigned_.error()).first, errors::kCodeInstanceQuerySign);
  EXPECT_EQ(backend_->Requests().size(), 1u);  // the undecodable one before; nothing new

  settings = Settings();
  settings.Backend.Host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  Use(settings);
  auto unreachable = Query({{"project", {{"state", 1}}}});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().Response(), nullptr);  // the transport's own error
}

TEST_P(DriverInstanceBackendTest, DeleteRemovesRowThenService) {
  StartBackend(Services());
  CreateTwo();
  ASSERT_TRUE(base_->Delete(ctx_, project_, "a").has_value());
  EXPECT_EQ(Stored("a").id, "");
  auto removed = RequestsTo("DELETE", "/api/backend/driver/" + project_ + "-a-modbus");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["verified"], true);
  EXPECT_EQ(Stored("b").id, "b");

  // An unknown id is not found, and the backend hears nothing of it.
  size_t before = backend_->Requests().size();
  auto missing = base_->Delete(ctx_, project_, "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(CodeOf(missing.error()), CodeStatus(errors::kCodeNotFound, 404));
  EXPECT_EQ(missing.error().Text(), "资源不存在");
  EXPECT_EQ(backend_->Requests().size(), before);
}

TEST_P(DriverInstanceBackendTest, DeleteKeepsTheRowDeletedWhenTheBackendFails) {
  StartBackend({{"errors",
                 {{{"method", "DELETE"},
                   {"path", "/api/backend/driver/" + project_ + "-a-modbus"},
                   {"status", 404},
                   {"error", {{"code", 4}, {"message", "服务不存在"}}}},
                  {{"method", "DELETE"},
                   {"path", "/api/backend/driver/" + project_ + "-b-opcua"},
                   {"status", 502},
                   {"body", "bad gateway"}}}}});
  CreateTwo();
  Create({{"id", "c"}, {"name", "gamma"}, {"driverType", "mod bus/x?y"}});
  auto st = base_->Delete(ctx_, project_, "a");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()), CodeStatus(errors::kCodeInstanceDeleteBackendError, 400));
  EXPECT_EQ(st.error().Response()->Message, "服务不存在");
  EXPECT_EQ(Stored("a").id, "");

  st = base_->Delete(ctx_, project_, "b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()).first, errors::kCodeInstanceDeleteErrorDecode);
  EXPECT_EQ(Stored("b").id, "");

  auto settings = Settings();
  settings.Backend.SigningKey = "not a key";
  Use(settings);
  st = base_->Delete(ctx_, project_, "c");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()).first, errors::kCodeInstanceDeleteSign);
  EXPECT_EQ(Stored("c").id, "");
  EXPECT_EQ(backend_->Requests().size(), 2u);

  // The driver type goes into the path as one escaped segment: it adds no path or parameter.
  Use(Settings());
  Create({{"id", "c"}, {"name", "gamma"}, {"driverType", "mod bus/x?y"}});
  ASSERT_TRUE(base_->Delete(ctx_, project_, "c").has_value());
  auto last = backend_->Requests().back();
  EXPECT_EQ(last["path"], "/api/backend/driver/" + project_ + "-c-mod%20bus%2Fx%3Fy");
  EXPECT_EQ(last["query"], Json({{"plainText", kPlainText}}));  // the signature is not logged
}

INSTANTIATE_TEST_SUITE_P(Dialects, DriverInstanceBackendTest,
                         ::testing::Values(store::Dialect::kSQLite, store::Dialect::kPostgres,
                                           store::Dialect::kMySQL),
                         store::testing::DialectLabel);

}  // namespace
}  // namespace bll::testing
