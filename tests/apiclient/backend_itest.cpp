// Signed requests to backend-sim: the signature verifies with the matching public key, and each
// outcome class (answer, backend error, undecodable body, signing failure, transport failure).
#include "apiclient/backend.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/apiclient/keys.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace apiclient {
namespace {

using Json = nlohmann::json;
// Checks the signed HTTP requests of the backend client by sending them to a simulator process and
// reading back what it recorded. For each test, BackendTest makes a key pair, gives the public
// half to the simulator and puts the private half in the settings used for requests. The tests
// then compare two sides: the result or BackendFailure the client returned, and the request lines
// in the simulator's record file. Scripted error entries in the fixture stand for replies a
// working backend would not give. This text is handed to both sides, and the client sends it along
// as the plainText query value.
constexpr char kPlain[] = "drv-sign1";

// Runs the simulator as a child process and learns its address from its output. The process is
// held by this object, and the record file is the channel through which the tests see what
// arrived.
class BackendSim {
 public:
  BackendSim(const std::string& public_pem, const Json& fixture) {
    std::string dir = testsupport::TempDir();
    // Both streams are temporaries, closed at the end of their statement, so the files are
    // complete before the process starts and reads them.
    std::ofstream(dir + "/pub.pem") << public_pem;
    std::ofstream(dir + "/fixture.json") << fixture.dump();
    record_ = dir + "/requests.jsonl";
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("tools/backend-sim/backend-sim"),
        std::vector<std::string>{"--public-key", dir + "/pub.pem", "--fixture",
                                 dir + "/fixture.json", "--plain-text", kPlain, "--record",
                                 record_});
    // Waiting for this line matters twice: it shows that the simulator is listening, and the
    // address is cut out of it below.
    EXPECT_TRUE(proc_->WaitForOutput("backend-sim listening on", std::chrono::seconds(10)));
    std::string out = proc_->Output();
    constexpr std::string_view kLine = "backend-sim listening on ";
    size_t at = out.find(kLine) + kLine.size();
    host_ = out.substr(at, out.find('\n', at) - at);
  }
  const std::string& host() const { return host_; }
  // Reads the whole file again on each call, one JSON document per line in order of arrival, so a
  // result shows the requests up to that moment and back() is the latest.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  std::unique_ptr<testsupport::Process> proc_;
  std::string record_;
  std::string host_;
};

struct DriverInfo {
  std::string name, driverId;
};
// nlohmann::json finds this by argument-dependent lookup, so it has to stay in DriverInfo's
// namespace. Missing keys become empty strings, but value() throws on anything that is not an
// object.
void from_json(const Json& j, DriverInfo& d) {
  d.name = j.value("name", "");
  d.driverId = j.value("driverId", "");
}

// Nested(2) is "[[]]": valid JSON whose depth equals the argument, so that depth alone can cause a
// refusal.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class BackendTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object per test, so each test has its own keys, simulator and
  // record file, and request counts start at zero.
  void SetUp() override {
    keys_ = keytest::NewKeyPair();
    // An entry under "errors" scripts the reply for one method and path. "error" gives a
    // structured error object, while "body" gives the reply text itself, which allows HTML or deep
    // nesting.
    Json fixture = {
        {"drivers", {{{"name", "modbus"}, {"driverId", "d1"}}}},
        {"errors",
         {{{"method", "GET"}, {"path", "/api/backend/installInfo/gone"}, {"status", 404},
           {"error", {{"code", 7}, {"message", "安装任务不存在"}}}},
          {{"method", "GET"}, {"path", "/api/backend/installInfo/broken"}, {"status", 500},
           {"body", "<html>oops</html>"}},
          {{"method", "GET"}, {"path", "/api/backend/installInfo/deep"}, {"status", 200},
           {"body", Nested(100000)}},
          {{"method", "GET"}, {"path", "/api/backend/installInfo/at-limit"}, {"status", 200},
           {"body", Nested(128)}},
          {{"method", "GET"}, {"path", "/api/backend/installInfo/deep-error"}, {"status", 500},
           {"body", R"({"error":)" + Nested(100000) + "}"}},
          {{"method", "GET"}, {"path", "/api/backend/installInfo/huge-code"}, {"status", 404},
           {"error", {{"code", 1e300}, {"message", "m"}}}},
          {{"method", "GET"}, {"path", "/api/backend/installInfo/past-code"}, {"status", 404},
           {"error", {{"code", 18446744073709551615u}, {"message", "m"}}}},
          {{"method", "GET"}, {"path", "/api/backend/installInfo/float-code"}, {"status", 404},
           {"error", {{"code", 404.0}, {"message", "m"}}}}}}};
    sim_ = std::make_unique<BackendSim>(keys_.public_, fixture);
    settings_ = {"http", sim_->host(), keys_.pkcs1, kPlain};
  }
  keytest::KeyPair keys_;
  std::unique_ptr<BackendSim> sim_;
  BackendSettings settings_;
};

TEST_F(BackendTest, SignedCatalogueRequestVerifies) {
  // The space and the ampersand have to be escaped in the URL; unescaped, "&x" would read as a
  // second parameter and the projectId check below would fail.
  auto list = BackendRequest<std::vector<DriverInfo>>(settings_, "GET", "/api/backend/driver",
                                                      {{"projectId", "p 1&x"}});
  ASSERT_TRUE(list.has_value()) << list.error().err.Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].driverId, "d1");
  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["verified"], true);
  EXPECT_EQ(reqs[0]["signatureBytes"], 128);
  EXPECT_EQ(reqs[0]["query"]["plainText"], kPlain);
  EXPECT_EQ(reqs[0]["query"]["projectId"], "p 1&x");
}

TEST_F(BackendTest, JsonBodyIsSent) {
  // The url value contains ?, =, & and angle brackets, which must survive the trip through the
  // JSON body unchanged.
  Json param = {{"id", "d1"}, {"projectId", "p"}, {"url", "http://x/a?b=1&c=<2>"},
                {"instanceId", "i1"}};
  auto id = BackendRequest<Json>(settings_, "POST", "/api/backend/driver/install", {}, param);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE((*id)["id"].get<std::string>().starts_with("install-"));
  auto req = sim_->Requests().back();
  EXPECT_EQ(req["body"], param);
  EXPECT_EQ(req["contentType"], "application/json");
}

TEST_F(BackendTest, OutcomeClasses) {
  using Kind = BackendFailure::Kind;
  // A structured error reply: status, code and message are all carried over into the failure.
  auto answer = SendBackend(settings_, "GET", "/api/backend/installInfo/gone");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Kind::kAnswer);
  EXPECT_EQ(answer.error().status, 404);
  EXPECT_EQ(answer.error().code, 7);
  EXPECT_EQ(answer.error().message, "安装任务不存在");

  // The same kind of HTTP failure with an HTML body: there is no error object to read, so it
  // counts as undecodable, but the status is kept.
  auto broken = SendBackend(settings_, "GET", "/api/backend/installInfo/broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, Kind::kDecode);
  EXPECT_EQ(broken.error().status, 500);

  // A success body that is not the expected type.
  auto wrong = BackendRequest<std::vector<DriverInfo>>(settings_, "GET", "/api/backend/service");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, Kind::kDecode);

  // The calls above have already been recorded, so the count is taken here and compared after the
  // signing failure.
  size_t sent = sim_->Requests().size();
  auto unsigned_ = settings_;
  unsigned_.SigningKey = "not a pem block";
  auto sign = SendBackend(unsigned_, "GET", "/api/backend/driver");
  ASSERT_FALSE(sign.has_value());
  EXPECT_EQ(sign.error().kind, Kind::kSign);
  EXPECT_EQ(sim_->Requests().size(), sent);  // nothing was sent

  // Signed with a key the backend does not hold: refused by the backend.
  auto stranger = settings_;
  // A valid private key whose public half the simulator was never given. Signing succeeds and the
  // request is sent, so the refusal comes back as an answer, unlike the malformed key above.
  stranger.SigningKey = keytest::NewKeyPair().pkcs1;
  auto refused = SendBackend(stranger, "GET", "/api/backend/driver");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kAnswer);
  EXPECT_EQ(refused.error().message, "签名验证失败");
  EXPECT_EQ(sim_->Requests().back()["verified"], false);

  auto nowhere = settings_;
  // A port picked as free, where no server is expected to accept the connection.
  nowhere.Host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto transport = SendBackend(nowhere, "GET", "/api/backend/driver");
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().kind, Kind::kTransport);
}

// Answers are outside documents: nested past the limit, or with an error code no 64-bit whole
// number can hold, they are undecodable answers rather than a crash or an arbitrary code.
TEST_F(BackendTest, AnswersPastTheLimitsAreUndecodable) {
  using Kind = BackendFailure::Kind;
  auto deep = BackendRequest<Json>(settings_, "GET", "/api/backend/installInfo/deep");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::kDecode);
  EXPECT_EQ(deep.error().err.Text(), "JSON nesting deeper than 128 levels");
  // Exactly 128 levels is still accepted, which fixes the limit as inclusive.
  auto at = BackendRequest<Json>(settings_, "GET", "/api/backend/installInfo/at-limit");
  ASSERT_TRUE(at.has_value()) << at.error().err.Text();
  EXPECT_EQ(*at, Json::parse(Nested(128)));

  // The status is an error in all four cases, so the kind depends on whether the error object can
  // be read. 1e300 and 18446744073709551615 do not fit a signed 64-bit code and leave it 0, while
  // 404.0 is whole and becomes 404.
  struct Case {
    const char* path;
    Kind kind;
    int64_t code;
  } cases[] = {
      {"/api/backend/installInfo/deep-error", Kind::kDecode, 0},
      {"/api/backend/installInfo/huge-code", Kind::kDecode, 0},
      {"/api/backend/installInfo/past-code", Kind::kDecode, 0},
      {"/api/backend/installInfo/float-code", Kind::kAnswer, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = SendBackend(settings_, "GET", c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().err.Text();
    EXPECT_EQ(r.error().code, c.code);
  }
}

}  // namespace
}  // namespace apiclient
