// Pure parts of the client: the node filter, instance addresses, settings texts, metadata in
// contexts, JSON inputs and targets, failure texts, the backend's address.
#include <cmath>

#include <gtest/gtest.h>

#include "apiclient/backend.h"
#include "apiclient/conn.h"
#include "apiclient/describe.h"
#include "apiclient/io.h"
#include "apiclient/metadata.h"
#include "apiclient/sub_client.h"

namespace apiclient {
namespace {

TEST(NodeFilterTest, InstanceMetadataMustBeInsideTheFilter) {
  struct Case {
    config::TextMap filter, metadata;
    bool keep;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{}, {{"env", "b"}}, true},
      {{{"env", "a"}}, {{"env", "a"}}, true},
      {{{"env", "a"}}, {{"env", "b"}}, false},
      {{{"env", "a"}}, {}, false},
      {{{"env", "a"}, {"zone", "z"}}, {{"env", "a"}}, true},
      {{{"env", "a"}}, {{"env", "a"}, {"zone", "z"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchNode(c.filter, c.metadata), c.keep);
}

TEST(NodeFilterTest, GrpcAddressesOfAnInstance) {
  etcd::ServiceInstance inst;
  inst.endpoints = {"http://10.0.0.1:8080", "grpc://10.0.0.1:9090", "grpc://[::1]:9091"};
  EXPECT_EQ(GrpcAddresses(inst), (std::vector<std::string>{"10.0.0.1:9090", "[::1]:9091"}));
}

TEST(DescribeTest, SecretIsMasked) {
  config::APISection cfg;
  cfg.Metadata = {{"env", "a"}};
  cfg.Services["core"].Metadata = {{"zone", "z"}};
  cfg.Type = "tenant";
  cfg.AK = "ak1";
  cfg.SK = "very-secret";
  cfg.Timeout = 120;
  std::string text = Describe(cfg);
  EXPECT_EQ(text,
            "{Metadata:map[env:a] Services:map[core:{Metadata:map[zone:z]}] Type:tenant "
            "ProjectId: AK:ak1 SK:****** Timeout:120}");
  EXPECT_EQ(text.find("very-secret"), std::string::npos);
}

TEST(MetadataTest, IncomingAndOutgoing) {
  base::Context ctx;
  auto none = GetMetaData(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "无法获取元数据");

  MD md = {{"Authorization", {"t1", "t2"}}, {"X-Request-Project", {"p1"}}};
  auto in = GetGrpcInContext(ctx, md);
  auto meta = GetMetaData(in);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Token, "t1");
  EXPECT_EQ(meta->ProjectId, "p1");
  EXPECT_EQ(nlohmann::json(*meta), (nlohmann::json{{"token", "t1"}, {"projectId", "p1"}}));

  // Empty metadata is still metadata: no failure, empty values.
  auto empty = GetMetaData(GetGrpcInContext(ctx, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Token, "");

  auto out = GetGrpcContext(in, Pairs({{"Authorization", "fwd"}}));
  EXPECT_EQ(First(*OutgoingMetadata(out), "authorization"), "fwd");
  EXPECT_FALSE(OutgoingMetadata(in).has_value());
  EXPECT_TRUE(IncomingMetadata(out).has_value());  // a child keeps its parent's values
}

struct Point {
  int x = 0;
};
void from_json(const nlohmann::json& j, Point& p) { p.x = j.at("x").get<int>(); }
void to_json(nlohmann::json& j, const Point& p) { j = {{"x", p.x}}; }

TEST(IoTest, InputsAndTargets) {
  Point p{3};
  EXPECT_EQ(*Input(p).Marshal(), R"({"x":3})");
  EXPECT_EQ(*Input(&p).Marshal(), R"({"x":3})");
  const Point* none = nullptr;
  EXPECT_TRUE(Input(none).Missing());
  EXPECT_EQ(*Input(nlohmann::json("<a&b>")).Marshal(), R"("\u003ca\u0026b\u003e")");
  auto nan = Input(nlohmann::json{{"v", {1.0, std::nan("")}}}).Marshal();
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");

  Point got;
  EXPECT_TRUE(Target(&got).Decode(R"({"x":7})").has_value());
  EXPECT_EQ(got.x, 7);
  EXPECT_FALSE(Target(&got).Decode(R"({"y":7})").has_value());
  EXPECT_FALSE(Target(&got).Decode("not json").has_value());
  EXPECT_TRUE(Target().Decode("not json").has_value());  // nothing to decode into
  nlohmann::json any;
  EXPECT_TRUE(Target(&any).Decode("[1,2]").has_value());
  EXPECT_EQ(any, nlohmann::json({1, 2}));
}

TEST(StatusTextTest, ReadsLikeTheRpcError) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")),
            "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")),
            "rpc error: code = DeadlineExceeded desc = late");
}

// Unset `Operation` settings fall back to plain HTTP and the backend's deployment address on
// port 10088; set ones are used as they stand.
TEST(BackendAddressTest, DefaultsAndSettings) {
  struct Case {
    std::string schema, host, want;
  };
  const Case cases[] = {
      {"", "", "http://operation-backend:10088"},
      {"https", "", "https://operation-backend:10088"},
      {"", "10.1.2.3:9000", "http://10.1.2.3:9000"},
      {"https", "ops.local:443", "https://ops.local:443"},
  };
  for (const auto& c : cases) {
    BackendSettings s;
    s.Schema = c.schema;
    s.Host = c.host;
    EXPECT_EQ(BackendBaseURL(s), c.want) << c.schema << " " << c.host;
  }
}

}  // namespace
}  // namespace apiclient
