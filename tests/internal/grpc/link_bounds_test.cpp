// What a driver cannot make the service hold: answers nested deeper than the JSON depth limit
// are refused as not decodable, and requests queued for a driver that stops reading are bounded
// in bytes and refused at once past the bound.
#include <gmock/gmock.h>

#include "base/json.h"
#include "errors/response_error.h"
#include "tests/internal/grpc/link_fixture.h"

namespace linktest {
namespace {

using driverlink::Stream;

class LinkBoundsTest : public LinkTest {
 protected:
  static base::Context Ctx(std::chrono::milliseconds bound = 5s) {
    return base::Context::Background().WithTimeout(bound);
  }
};

// `depth` arrays nested in one another.
std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// `depth` objects nested in one another: {"a":{"a":...{}}}.
std::string NestedObjects(int depth) {
  std::string out;
  for (int i = 1; i < depth; ++i) out += R"({"a":)";
  return out + "{}" + std::string(depth - 1, '}');
}

// An answer whose result is nested far deeper than the JSON depth limit is refused as not
// decodable (it used to exhaust the stack when its value was copied); one within the limit still
// comes through, and the link keeps serving.
TEST_F(LinkBoundsTest, DeeplyNestedAnswersAreRefusedAsNotDecodable) {
  const int limit = base::JSONMaxDepth();
  const std::string too_deep = "JSON nesting deeper than " + std::to_string(limit) + " levels";
  struct Case {
    std::string result;  // the answer's `result`, inside the envelope object (one level)
    bool refused;
  };
  const Case cases[] = {
      {NestedArrays(100000), true},       // about 200 KB
      {NestedObjects(100000), true},      // about 600 KB
      {NestedArrays(limit), true},        // with the envelope, one level past the limit
      {NestedArrays(limit - 1), false},   // with the envelope, at the limit
      {NestedObjects(limit - 1), false},  // the same with objects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.substr(0, 12) + "... " + std::to_string(c.result.size()) + " bytes");
    const std::string answer = R"({"code":200,"result":)" + c.result + "}";
    auto client =
        Connect("s1", [answer](const driverlink::Request& r, const driverlink::Reply& reply) {
          reply.Send(r.payload == "ok" ? R"({"code":200,"result":"fine"})" : answer);
        });
    auto run = driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(), "s1", bll::RunMessage("t", "r", "n", "deep"));
    auto schema = driver_->Link().CallAndWait<model::StreamKind::kSchema>(Ctx(), {"p1", "modbus"},
                                                                          driver::SchemaRequest());
    ASSERT_FALSE(schema.has_value());
    if (c.refused) {
      ASSERT_FALSE(run.has_value());
      ExpectCode(run.error(), 130010029, too_deep);
      EXPECT_EQ(schema.error().Text(), "序列化返回值错误, " + too_deep);
    } else {
      ASSERT_TRUE(run.has_value()) << run.error().Text();
      EXPECT_EQ(run->dump(), c.result);
      EXPECT_EQ(schema.error().Text(), "返回数据格式非字符串");
    }
    auto next = driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(), "s1", bll::RunMessage("t", "r", "n", "ok"));
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    EXPECT_EQ(*next, "fine");
    client.reset();
    ASSERT_TRUE(Eventually([&] { return !Registered("s1"); }));
  }
}

// A driver that stops reading: the requests queued for it are bounded in bytes, a request over
// the bound fails at once as not sent (rather than waiting for its deadline or holding memory),
// and once the driver reads again the queue drains and requests go through.
TEST_F(LinkBoundsTest, RequestsToADriverThatStopsReadingAreBoundedAndRefusedAtOnce) {
  constexpr int64_t kLimit = 1 << 20;
  Restart({.StreamQueueBytes = kLimit});
  auto client = Connect("s1",
                        [](const driverlink::Request& r, const driverlink::Reply& reply) {
                          reply.Send(nlohmann::json{{"code", 200}, {"result", r.serial_no}}.dump());
                        },
                        {Stream::kRun, Stream::kDebug});
  client->PauseReading(Stream::kRun);
  auto first = driver_->Link().CallAndWait<model::StreamKind::kRun>(
      Ctx(), "s1", bll::RunMessage("t", "r", "first", "{}"));  // read, then it stops
  ASSERT_TRUE(first.has_value()) << first.error().Text();

  auto stream = (*driver_->Service().GetServiceById("s1"))->GetRunStreamServer();
  driver::RunRequest big;
  big.set_command(std::string(64 << 10, 'x'));
  const auto size = static_cast<int64_t>(big.ByteSizeLong());
  int64_t accepted = 0;
  // Sends until one is refused; 64 MiB is far more than the queue and the transport take.
  auto fill = [&] {
    errors::Status sent;
    for (int i = 0; i < 1024 && sent.has_value(); ++i) {
      sent = stream->Send(big);
      if (sent.has_value()) accepted += size;
    }
    return sent;
  };
  auto sent = fill();
  ASSERT_FALSE(sent.has_value()) << accepted << " bytes accepted without a refusal";
  EXPECT_THAT(sent.error().Text(), ::testing::StartsWith("driver stream send queue full: "));
  EXPECT_GT(accepted + size, kLimit);  // refused only once the bound would be passed

  // A request meets the full queue. The transport may still take a queued message now and then,
  // which makes room for one request; then fill the queue again and retry.
  errors::Result<nlohmann::json> refused = nlohmann::json();
  for (int i = 0; i < 10; ++i) {
    refused = driver_->Link().CallAndWait<model::StreamKind::kRun>(
        Ctx(500ms), "s1", bll::RunMessage("t", "r", "refused", big.command()));
    if (!refused.has_value() && refused.error().Response() &&
        refused.error().Response()->Code != 130010028) {
      break;
    }
    (void)fill();
  }
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().Response(), nullptr) << refused.error().Text();
  EXPECT_EQ(refused.error().Response()->Code, 130010027) << refused.error().Text();
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("driver stream send queue full: "));
  EXPECT_EQ((*driver_->Service().GetServiceById("s1"))->GetRunRequest().Size(), 0u);
  // Other streams of the driver are not held up by this one.
  auto debug =
      driver_->Link().CallAndWait<model::StreamKind::kDebug>(Ctx(), "s1", bll::DebugMessage("{}"));
  EXPECT_TRUE(debug.has_value()) << debug.error().Text();

  client->ResumeReading(Stream::kRun);
  errors::Result<nlohmann::json> later = errors::Fail(errors::Error::New("not tried"));
  EXPECT_TRUE(Eventually(
      [&] {
        later = driver_->Link().CallAndWait<model::StreamKind::kRun>(
            Ctx(), "s1", bll::RunMessage("t", "r", "later", "{}"));
        return later.has_value();
      },
      10s))
      << later.error().Text();
  EXPECT_EQ(*later, "later");
}

}  // namespace
}  // namespace linktest
