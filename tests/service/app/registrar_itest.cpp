// The registrar against the shared etcd of the test environment: the records it writes, their
// removal, and their return after the lease is lost. Each test registers a service name of its
// own, and registrations in tests use a 2-second lease so that expiry is quick to observe.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "service/app/registrar.h"
#include "service/util/ids.h"
#include "tests/service/etcd/private_etcd.h"
#include "tests/support/test_env.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// Calls pred about every 50 ms until it holds or bound has passed. The call after the loop catches
// a condition that became true during the last sleep, and it makes pred run at least once even
// with a zero bound. The bound is checked between calls only, so a slow pred can stretch the wait.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class RegistrarTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, so client_ stays null until
  // etcd has answered for a usable client.
  void SetUp() override {
    etcd::Settings settings;
    settings.Endpoints = {testsupport::EtcdEndpoint()};
    settings.DialTimeout = 5;
    auto client = etcd::Client::New(settings);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    name_ = "driver-test-" + util::NewUUID();
    // MainKey() is computed from main_ at each call, so a test may change the endpoints before
    // Register but must leave the id and name alone, or its lookups would miss the record. No test
    // connects to these endpoints; they are only data in the record.
    main_ = {util::NewUUIDv1(),
             name_,
             "",
             {{"role", "main"}},
             {"http://127.0.0.1:18080", "grpc://127.0.0.1:19090"}};
  }
  void TearDown() override {
    if (!client_) return;
    // Removes what a test that stopped early left behind. Delete results are ignored because a
    // record may already have gone with its lease.
    for (const auto& [key, value] : Records()) (void)client_->Delete(Ctx(), key);
  }

  // Every call makes a new context, so each etcd operation has its own 5 seconds and the sleeps in
  // the tests use up none of them.
  static base::Context Ctx() { return base::Context::Background().WithTimeout(5s); }

  std::shared_ptr<EtcdRegistry> Registry() {
    RegistryOptions options;
    // The waits in the tests are measured against this lease: 3 seconds to outlast it, 5 seconds
    // to see it expire. Raising it means raising them too.
    options.TTL = 2s;
    options.BackoffUnit = 100ms;
    return std::make_shared<EtcdRegistry>(client_, options);
  }

  // Every record under this test's service name: key -> value.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> out;
    // The closing slash ends the match at the whole service name, so a longer name that merely
    // begins with this one is not read.
    auto kvs = client_->GetPrefix(Ctx(), std::string(kRegistryNamespace) + "/" + name_ + "/");
    EXPECT_TRUE(kvs) << kvs.error().Text();
    // A failed read returns an empty map, which would satisfy a check for no records. The EXPECT
    // above still fails the test in that case.
    if (kvs) {
      for (const auto& kv : *kvs) out[kv.key] = kv.value;
    }
    return out;
  }
  std::string MainKey() const { return InstanceKey(kRegistryNamespace, main_); }

  std::shared_ptr<etcd::Client> client_;
  std::string name_;
  ServiceInstance main_;
};

TEST_F(RegistrarTest, WithoutEndpointsWritesOneRecordWithBothAddresses) {
  Registrar registrar(Registry(), {});
  ASSERT_TRUE(registrar.Register(Ctx(), main_));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records.contains(MainKey()));
  auto inst = ParseInstance(records[MainKey()]);
  ASSERT_TRUE(inst) << inst.error().Text();
  EXPECT_EQ(*inst, main_);
  auto kv = client_->Get(Ctx(), MainKey());
  ASSERT_TRUE(kv && kv->has_value());
  // etcd reports lease 0 for a key that is attached to no lease and so would never expire.
  EXPECT_NE((*kv)->lease, 0) << "the record must live under a lease";

  std::this_thread::sleep_for(3s);  // past the 2-second lease: renewal keeps the record
  EXPECT_EQ(Records().size(), 1u);
  ASSERT_TRUE(registrar.Deregister(Ctx(), main_));
  EXPECT_TRUE(Records().empty());
}

TEST_F(RegistrarTest, EndpointsEntriesWithAHostGetTheirOwnRecords) {
  // The https address comes first to show that its port 8443 does not reach the extra records:
  // below they carry only 18080 and 19090.
  main_.endpoints = {"https://10.0.0.1:8443", "http://127.0.0.1:18080", "grpc://127.0.0.1:19090"};
  // Three entries give two extra records: the second has metadata but an empty host and is
  // skipped, the third has a host but no metadata.
  Registrar registrar(
      Registry(), {{{{"zone", "a"}}, "203.0.113.7"}, {{{"skipped", "yes"}}, ""}, {{}, "fd00::9"}});
  ASSERT_TRUE(registrar.Register(Ctx(), main_));

  auto records = Records();
  ASSERT_EQ(records.size(), 3u) << "main record plus one per entry with a host";
  // The ids of extra records are random, so the endpoints are the only predictable way to tell the
  // two apart.
  std::map<std::vector<std::string>, ServiceInstance> extras;  // by endpoints
  for (const auto& [key, value] : records) {
    if (key == MainKey()) continue;
    auto inst = ParseInstance(value);
    ASSERT_TRUE(inst) << value;
    EXPECT_EQ(key, InstanceKey(kRegistryNamespace, *inst));
    EXPECT_EQ(inst->name, name_);
    EXPECT_EQ(inst->version, "");
    EXPECT_EQ(inst->id.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 (8 + 1 + 4 + 1) holds the version digit; 4
    // means random.
    EXPECT_EQ(inst->id[14], '4') << inst->id;
    extras[inst->endpoints] = *inst;
  }
  std::vector<std::string> v4{"http://203.0.113.7:18080", "grpc://203.0.113.7:19090"};
  std::vector<std::string> v6{"http://[fd00::9]:18080", "grpc://[fd00::9]:19090"};
  ASSERT_TRUE(extras.contains(v4)) << records.begin()->second;
  ASSERT_TRUE(extras.contains(v6));
  EXPECT_EQ(extras[v4].metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
  // The main instance's role entry is not inherited: an extra record has just the metadata of its
  // own entry.
  EXPECT_TRUE(extras[v6].metadata.empty());
}

TEST_F(RegistrarTest, DeregisterRemovesTheMainRecordAtOnceAndExtrasExpire) {
  Registrar registrar(Registry(), {{{}, "203.0.113.7"}});
  ASSERT_TRUE(registrar.Register(Ctx(), main_));
  ASSERT_EQ(Records().size(), 2u);

  ASSERT_TRUE(registrar.Deregister(Ctx(), main_));
  auto left = Records();
  EXPECT_FALSE(left.contains(MainKey()));
  EXPECT_EQ(left.size(), 1u) << "the extra record lives on until its lease ends";
  // Five seconds leave room for etcd to notice the expiry of a 2-second lease, while a lease still
  // being renewed would keep the record past the bound.
  EXPECT_TRUE(Eventually([&] { return Records().empty(); }, 5s))
      << "the extra record outlived its 2-second lease: renewal did not stop";
}

TEST_F(RegistrarTest, ARecordWhoseLeaseIsLostIsWrittenAgain) {
  Registrar registrar(Registry(), {});
  ASSERT_TRUE(registrar.Register(Ctx(), main_));
  auto before = client_->Get(Ctx(), MainKey());
  ASSERT_TRUE(before && before->has_value());

  // Behind the registrar's back: the lease ends and takes the record with it.
  ASSERT_TRUE(client_->Revoke(Ctx(), (*before)->lease));
  std::optional<etcd::KeyValue> after;
  ASSERT_TRUE(Eventually(
      [&] {
        auto kv = client_->Get(Ctx(), MainKey());
        // Keeps the copy that ended the wait, so the checks below compare that very record and not
        // a later read.
        if (kv && kv->has_value()) after = **kv;
        return after.has_value();
      },
      10s))
      << "the record did not come back";
  EXPECT_NE(after->lease, (*before)->lease);
  EXPECT_EQ(after->value, (*before)->value);

  // The new lease is renewed in turn.
  std::this_thread::sleep_for(3s);
  auto still = client_->Get(Ctx(), MainKey());
  ASSERT_TRUE(still && still->has_value());
  // Three seconds exceed the 2-second lease, so the same lease id means it was renewed, not lost
  // and replaced once more.
  EXPECT_EQ((*still)->lease, after->lease);
  ASSERT_TRUE(registrar.Deregister(Ctx(), main_));
  // Longer than one lease and many 100 ms backoff units, so a restore still running in the
  // background would have had time to write the record again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(Records().empty()) << "a record came back after Deregister";
}

TEST_F(RegistrarTest, RegisterFailures) {
  // An address that cannot be read fails after the main record was written.
  main_.endpoints = {"http://127.0.0.1:18080", "grpc://127.0.0.1:x"};
  Registrar bad_url(Registry(), {{{}, "203.0.113.7"}});
  auto st = bad_url.Register(Ctx(), main_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("parse \"grpc://127.0.0.1:x\""), std::string::npos)
      << st.error().Text();
  // Register does not undo its first write when it fails later, so the caller still has to
  // deregister the main record, as the next line does.
  EXPECT_EQ(Records().size(), 1u) << "no extra record after the parse error";
  ASSERT_TRUE(bad_url.Deregister(Ctx(), main_));

  // A context that has ended writes nothing.
  Registrar late(Registry(), {});
  // A negative timeout puts the deadline in the past before Register is even called.
  st = late.Register(base::Context::Background().WithTimeout(-1s), main_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("context deadline exceeded"), std::string::npos);
  EXPECT_TRUE(Records().empty());
}

// Uses an etcd of its own because it kills the server, which would break other tests on the shared
// one.
TEST(RegistrarOutage, TheRecordReturnsOnceEtcdIsBack) {
  etcdtest::PrivateEtcd server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  etcd::Settings settings;
  settings.Endpoints = {server.Endpoint()};
  settings.DialTimeout = 5;
  auto client = etcd::Client::New(settings);
  ASSERT_TRUE(client) << client.error().Text();
  RegistryOptions options;
  options.TTL = 2s;
  options.BackoffUnit = 100ms;
  Registrar registrar(std::make_shared<EtcdRegistry>(*client, options), {});
  ServiceInstance inst{util::NewUUIDv1(), "outage", "", {}, {"grpc://127.0.0.1:19090"}};
  auto key = InstanceKey(kRegistryNamespace, inst);
  auto ctx = [] { return base::Context::Background().WithTimeout(5s); };
  ASSERT_TRUE(registrar.Register(ctx(), inst));
  auto before = (*client)->Get(ctx(), key);
  ASSERT_TRUE(before && before->has_value());

  // Down for longer than the lease: renewal stops and restore attempts fail meanwhile.
  server.Kill();
  // Twice the 2-second lease, so renewal cannot simply resume as if nothing had happened.
  std::this_thread::sleep_for(4s);
  ASSERT_NO_FATAL_FAILURE(server.Start());
  std::optional<etcd::KeyValue> after;
  EXPECT_TRUE(Eventually(
      [&] {
        auto kv = (*client)->Get(ctx(), key);
        // The restarted server may still hold the old record until its old lease runs out. Without
        // comparing leases, the wait could end on that leftover and prove nothing about a new
        // write.
        if (kv && kv->has_value() && (*kv)->lease != (*before)->lease) after = **kv;
        return after.has_value();
      },
      15s))
      << "the record was not written again under a new lease";
  // The old lease ran out after the restart; the record stays, kept by its new lease.
  std::this_thread::sleep_for(3s);
  // A record still tied to the old lease would have vanished by now.
  auto still = (*client)->Get(ctx(), key);
  ASSERT_TRUE(still && still->has_value());
  EXPECT_EQ((*still)->value, (*before)->value);
  ASSERT_TRUE(registrar.Deregister(ctx(), inst));
}

}  // namespace
}  // namespace app
