// The driver-instance rules over a real store (one per dialect), platform-sim as the platform and
// backend-sim as the operation backend: a backend-sim process with its recorded requests, and a
// fixture that builds DriverInstanceBase over them with a fresh project per test.
#pragma once

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "internal/bll/driver_instance_base.h"
#include "tests/apiclient/keys.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/service/store/store_fixture.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace bll::testing {

using Json = nlohmann::json;
inline constexpr char kPlainText[] = "drv-sign1";

// One backend-sim process answering from `fixture`, checking signatures against `public_pem`.
class BackendSim {
 public:
  BackendSim(const std::string& public_pem, const Json& fixture) {
    std::string dir = testsupport::TempDir();
    std::ofstream(dir + "/pub.pem") << public_pem;
    std::ofstream(dir + "/fixture.json") << fixture.dump();
    record_ = dir + "/requests.jsonl";
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("tools/backend-sim/backend-sim"),
        std::vector<std::string>{"--public-key", dir + "/pub.pem", "--fixture",
                                 dir + "/fixture.json", "--plain-text", kPlainText, "--record",
                                 record_});
    constexpr std::string_view kLine = "backend-sim listening on ";
    ready_ = proc_->WaitForOutput(std::string(kLine), std::chrono::seconds(10));
    EXPECT_TRUE(ready_) << proc_->Output();
    std::string out = proc_->Output();
    size_t at = out.find(kLine);
    if (at != std::string::npos) {
      at += kLine.size();
      host_ = out.substr(at, out.find('\n', at) - at);
    }
  }

  bool ready() const { return ready_; }
  const std::string& host() const { return host_; }
  // Every request received so far, in order.
  std::vector<Json> Requests() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  std::unique_ptr<testsupport::Process> proc_;
  std::string record_;
  std::string host_;
  bool ready_ = false;
};

// The platform's users every test can name.
inline const Json& Users() {
  static const Json users = Json::array({{{"id", "u1"}, {"name", "张三"}, {"phone", "1"}},
                                         {{"id", "u2"}, {"name", "李四"}, {"phone", "2"}}});
  return users;
}

class DriverInstanceTest : public ::testing::TestWithParam<store::Dialect> {
 protected:
  // Shared by the suite: the platform, its client, the backend's key pair.
  struct Shared {
    std::unique_ptr<simtest::PlatformSim> platform;
    std::shared_ptr<apiclient::Client> client;
    util::Cleanup close_client;
    keytest::KeyPair keys;
  };
  static Shared*& shared() {
    static Shared* s = nullptr;
    return s;
  }

  static void SetUpTestSuite() {
    shared() = new Shared();
    auto& s = *shared();
    s.keys = keytest::NewKeyPair();
    std::string tag = simtest::UniqueTag();
    s.platform =
        std::make_unique<simtest::PlatformSim>(simtest::Fixture({{"users", Users()}}), tag);
    auto made = apiclient::NewClient(simtest::Etcd(), simtest::ApiConfig(tag));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    std::tie(s.client, s.close_client) = std::move(*made);
  }
  static void TearDownTestSuite() {
    if (shared()->close_client) shared()->close_client();
    delete shared();
    shared() = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(shared()->platform && shared()->platform->ready());
    auto opened = store::NewDB(store::testing::SettingsFor(GetParam()));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    close_db_ = opened->cleanup;
    project_ = store::testing::UniqueProject();
    store_ = std::make_shared<model::DriverInstance>(db_, nullptr, shared()->client);
  }
  void TearDown() override {
    if (db_) (void)db_->DropDB(ctx_, project_);
    if (close_db_) close_db_();
  }

  // Starts a backend-sim answering from `fixture` and builds the rules against it.
  void StartBackend(const Json& fixture = Json::object()) {
    backend_ = std::make_unique<BackendSim>(shared()->keys.public_, fixture);
    ASSERT_TRUE(backend_->ready());
    Use(Settings());
  }
  DriverInstanceSettings Settings() const {
    DriverInstanceSettings s;
    s.Backend = {"http", backend_ ? backend_->host() : "", shared()->keys.pkcs1, kPlainText};
    return s;
  }
  void Use(DriverInstanceSettings settings) {
    base_ = std::make_unique<DriverInstanceBase>(store_, shared()->client, std::move(settings));
  }

  // A valid form; `extra` is merged over it.
  static entity::DriverInstanceSchema Form(const Json& extra = Json::object()) {
    Json j = {{"name", "inst"},
              {"driverType", "modbus"},
              {"runMode", "one"},
              {"distributed", "all"},
              {"device", {{"port", 502}}}};
    if (extra.is_object()) j.merge_patch(extra);
    auto f = entity::DriverInstanceSchema::FromJSON(j);
    EXPECT_TRUE(f.has_value());
    return f.value_or(entity::DriverInstanceSchema{});
  }
  // Creates the form as user u1 and returns its id.
  std::string Create(const Json& extra) {
    auto f = Form(extra);
    auto st = base_->Create(ctx_, project_, "u1", &f);
    EXPECT_TRUE(st.has_value()) << extra.dump() << ": " << st.error().Text();
    return f.id;
  }
  // The stored record as the table holds it.
  entity::DriverInstance Stored(const std::string& id) {
    auto r = store_->Get(ctx_, project_, id);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(entity::DriverInstance{});
  }
  // Whether the table holds `id` (a list query: it works before the table exists).
  bool Exists(const std::string& id) {
    auto q = store::QueryOption::FromJSON({{"filter", {{"id", id}}}});
    auto list = store_->Query(ctx_, project_, *q);
    EXPECT_TRUE(list.has_value()) << list.error().Text();
    return list && !list->items.empty();
  }
  errors::Result<Page<entity::DriverInstanceSchema>> Query(const Json& doc) {
    auto q = store::QueryOption::FromJSON(doc);
    EXPECT_TRUE(q.has_value());
    return base_->Query(ctx_, project_, *q);
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<store::DB> db_;
  std::function<void()> close_db_;
  std::string project_;
  std::shared_ptr<model::DriverInstance> store_;
  std::unique_ptr<BackendSim> backend_;
  std::unique_ptr<DriverInstanceBase> base_;
};

}  // namespace bll::testing
