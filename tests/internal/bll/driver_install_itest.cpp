// The driver catalogue and installation against backend-sim: what each request carries, and the
// code of every way a backend request can fail (signing, transport, undecodable error, error).
#include <memory>
#include <string>
#include <vector>

#include "errors/codes.h"
#include "errors/response_error.h"
#include "internal/bll/driver.h"
#include "tests/internal/bll/driver_instance_fixture.h"

namespace bll::testing {
namespace {

using store::testing::CodeOf;
using CodeStatus = std::pair<int64_t, int64_t>;  // code and HTTP status

// The function-local static makes the pair once, on the first call, and every later call returns
// the same one. The sim's public key and the signing key in Settings() therefore match across all
// the backends a test starts.
const keytest::KeyPair& Keys() {
  static const keytest::KeyPair keys = keytest::NewKeyPair();
  return keys;
}

// The two entries carry different optional fields: the first has versions but no url, the second a
// url but no versions. Reading both shows that an absent field does not spoil the list.
const Json& Catalogue() {
  static const Json drivers =
      Json::array({{{"name", "Modbus"},
                    {"driverId", "modbus"},
                    {"version", "1.2.0"},
                    {"localVersion", "1.0.0"}},
                   {{"name", "OPC UA"}, {"driverId", "opcua"}, {"url", "http://pkg/opcua.tgz"}}});
  return drivers;
}

class DriverInstallTest : public ::testing::Test {
 protected:
  // The sim must be ready before Settings() runs, because its host is read from the sim's output.
  // Calling this again replaces the sim and starts a new request record, which the per-case counts
  // below rely on.
  void StartBackend(const Json& fixture) {
    backend_ = std::make_unique<BackendSim>(Keys().public_, fixture);
    ASSERT_TRUE(backend_->ready());
    Use(Settings());
  }
  apiclient::BackendSettings Settings() const {
    return {"http", backend_ ? backend_->host() : "", Keys().pkcs1, kPlainText};
  }
  // Builds a new driver and leaves the running sim alone, so a test can break one setting and
  // still read what the sim received.
  void Use(apiclient::BackendSettings backend) {
    DriverDeps deps;
    deps.Backend = std::move(backend);
    driver_ = std::make_unique<Driver>(DriverSettings{}, std::move(deps));
  }
  // The values go in by position; InstallSendsTheParamAndAnswersTheNewId shows the body key each
  // one ends up under.
  static entity::DriverInstallParam Param(const std::string& instance_id) {
    return {"modbus", "p-install", "http://pkg/modbus.tgz", instance_id};
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<BackendSim> backend_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(DriverInstallTest, CatalogueIsSignedAndNamesTheProject) {
  StartBackend({{"drivers", Catalogue()}});
  auto page = driver_->Query(ctx_, "p-cat");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->count, 2);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].driverId, "modbus");
  EXPECT_EQ(page->items[0].localVersion, "1.0.0");
  EXPECT_EQ(page->items[1].url, "http://pkg/opcua.tgz");

  auto sent = backend_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], "/api/backend/driver");
  EXPECT_EQ(sent[0]["verified"], true);
  // An RSA signature is as long as its key's modulus, so 128 bytes corresponds to a 1024-bit key.
  EXPECT_EQ(sent[0]["signatureBytes"], 128);
  // The query is compared as a whole object, so an extra parameter fails the test just as a
  // missing one does.
  EXPECT_EQ(sent[0]["query"], Json({{"plainText", kPlainText}, {"projectId", "p-cat"}}));
}

TEST_F(DriverInstallTest, EveryBackendFailureHasItsCode) {
  const std::string path = "/api/backend/driver";
  // The first three cases fail on the backend's answer, so one request is recorded. The last two
  // fail while signing or connecting, so none is.
  struct Case {
    const char* name;
    Json errors;              // backend-sim's configured answers
    const char* signing_key;  // nullptr: the right key
    bool closed_port;         // the backend is not listening
    int64_t code;
    const char* message;       // nullptr: not checked
    size_t requests_received;  // what reached the backend
  } cases[] = {
      {"error body",
       Json::array({{{"method", "GET"},
                     {"path", path},
                     {"status", 404},
                     {"error", {{"code", 44}, {"message", "驱动仓库不存在"}}}}}),
       nullptr, false, errors::kCodeDriverCatalogueError, "驱动仓库不存在", 1},
      {"error body not JSON",
       Json::array({{{"method", "GET"}, {"path", path}, {"status", 500}, {"body", "<html>"}}}),
       nullptr, false, errors::kCodeDriverCatalogueErrorDecode, nullptr, 1},
      {"success body not a list",
       Json::array({{{"method", "GET"}, {"path", path}, {"status", 200}, {"body", "{\"a\":1}"}}}),
       nullptr, false, errors::kCodeDriverCatalogueErrorDecode, nullptr, 1},
      {"signing key not PEM", Json::array(), "not a key", false, errors::kCodeDriverCatalogueSign,
       nullptr, 0},
      {"backend not listening", Json::array(), nullptr, true, errors::kCodeDriverCatalogueRequest,
       nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The catalogue is served in every case. Where no error is configured, a request that got
    // through would succeed and trip the ASSERT_FALSE below, so the failure must come from the
    // changed setting.
    StartBackend({{"drivers", Catalogue()}, {"errors", c.errors}});
    auto settings = Settings();
    if (c.signing_key) settings.SigningKey = c.signing_key;
    // Only the driver is pointed at the unused port. The sim keeps running, so its empty record
    // can still be checked.
    if (c.closed_port) settings.Host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    Use(settings);
    auto page = driver_->Query(ctx_, "p-fail");
    ASSERT_FALSE(page.has_value());
    // The caller sees 400 whatever the backend answered: the configured 404, 500 and 200 all end
    // up as 400, and the backend's own code 44 is replaced by the catalogue code.
    EXPECT_EQ(CodeOf(page.error()), CodeStatus(c.code, 400)) << page.error().Text();
    if (c.message) {
      EXPECT_EQ(page.error().Response()->Message, c.message);
    }
    EXPECT_FALSE(page.error().Text().empty());
    EXPECT_EQ(backend_->Requests().size(), c.requests_received);
  }
}

TEST_F(DriverInstallTest, InstallSendsTheParamAndAnswersTheNewId) {
  StartBackend(Json::object());
  auto id = driver_->Install(ctx_, Param("inst-1"));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "install-1");
  auto sent = backend_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/api/backend/driver/install");
  EXPECT_EQ(sent[0]["verified"], true);
  EXPECT_EQ(sent[0]["query"], Json({{"plainText", kPlainText}}));  // projectId only on Query
  EXPECT_EQ(sent[0]["body"], Json({{"id", "modbus"},
                                   {"projectId", "p-install"},
                                   {"url", "http://pkg/modbus.tgz"},
                                   {"instanceId", "inst-1"}}));

  // The progress of that installation, by its id.
  auto info = driver_->GetInstallInfo(ctx_, *id);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->id, "install-1");
  // The record now holds the install request too, so the progress request is the last entry.
  EXPECT_EQ(backend_->Requests().back()["path"], "/api/backend/installInfo/install-1");
}

TEST_F(DriverInstallTest, InstallWithoutInstanceSendsNothing) {
  // The sim is started although nothing should reach it: only a working backend can show that the
  // request was withheld rather than lost.
  StartBackend(Json::object());
  auto id = driver_->Install(ctx_, Param(""));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(CodeOf(id.error()), CodeStatus(errors::kCodeDriverInstallNoInstanceId, 400));
  EXPECT_EQ(id.error().Response()->Message, "实例id为空");
  EXPECT_TRUE(backend_->Requests().empty());
}

TEST_F(DriverInstallTest, InstallInfoIdStaysOneSegment) {
  StartBackend({{"installInfo", {{"a b/c?d", {{"id", "odd"}}}}}});
  auto info = driver_->GetInstallInfo(ctx_, "a b/c?d");
  // backend-sim matches the escaped path, so the id is not found; what matters is what was sent.
  ASSERT_FALSE(info.has_value());
  // Progress lookups report a backend error under the same code as the catalogue query.
  EXPECT_EQ(CodeOf(info.error()).first, errors::kCodeDriverCatalogueError);
  auto sent = backend_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // Space, slash and question mark become %20, %2F and %3F. Unescaped, the id would split into two
  // segments and its "?d" would start the query.
  EXPECT_EQ(sent[0]["path"], "/api/backend/installInfo/a%20b%2Fc%3Fd");
  EXPECT_EQ(sent[0]["query"], Json({{"plainText", kPlainText}}));
}

}  // namespace
}  // namespace bll::testing
