// Reload tests against real parts: instance records in SQLite, the group tables served by a
// platform-sim process, an in-process gRPC server with the real stream handlers over a Driver
// with its dependencies, and driver clients (the driver-sim library) that record every
// configuration document they are sent and answer it as the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "base/executor.h"
#include "driverlink/driver_client.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_instance_base.h"
#include "internal/grpc/provider.h"
#include "service/app/grpc_server.h"
#include "service/cron/cron.h"
#include "tests/apiclient/platform_sim.h"
#include "tests/service/store/store_fixture.h"

namespace bll::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr char kDriverType[] = "modbus";
inline constexpr char kOK[] = R"({"code":200,"result":"ok"})";

// A table of the fixture: its device schema names the driver type and `group`; `records` as the
// platform stores them.
inline Json Table(const std::string& group, Json records = Json::array(),
                  Json settings = {{"port", 502}}) {
  return {{"schema",
           {{"device",
             {{"driver", kDriverType},
              {"groupId", group},
              {"settings", std::move(settings)},
              {"tags", {{{"id", "tag1"}, {"addr", 1}}}}}}}},
          {"records", std::move(records)}};
}

// What one connected driver was sent, and how it answers start requests.
struct Received {
  std::mutex mu;  // guards all below
  std::condition_variable changed;
  std::vector<std::string> configs;  // start documents, in arrival order
  std::string answer = kOK;          // empty: never answer
};

class ReloadFixture : public ::testing::Test {
 protected:
  // `tables`: the fixture's "tables" object, shared by every test of the suite.
  static void StartPlatform(const Json& tables) {
    tag() = simtest::UniqueTag();
    platform() = new simtest::PlatformSim(simtest::Fixture({{"tables", tables}}), tag());
    ASSERT_TRUE(platform()->ready());
  }
  static void StopPlatform() {
    delete platform();
    platform() = nullptr;
  }
  static simtest::PlatformSim*& platform() {
    static simtest::PlatformSim* p = nullptr;
    return p;
  }
  static std::string& tag() {
    static std::string t;
    return t;
  }

  // `on_connect`: start streams read their instance and reload its group on connect and end
  // (the provider gets an admission road); without it they only register.
  // `customize` adds to the Driver's dependencies and settings before it is made.
  void Build(bool on_connect, std::chrono::milliseconds answer_wait = 10s,
             const std::function<void(DriverDeps&, DriverSettings&)>& customize = {}) {
    ASSERT_TRUE(platform() && platform()->ready());
    auto made = apiclient::NewClient(simtest::Etcd(), simtest::ApiConfig(tag()));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    std::tie(api_, close_api_) = std::move(*made);
    auto opened = store::NewDB(store::testing::SettingsFor(store::Dialect::kSQLite));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = opened->db;
    close_db_ = opened->cleanup;
    store_ = std::make_shared<model::DriverInstance>(db_, nullptr, api_);
    base_ = std::make_shared<DriverInstanceBase>(store_, api_, DriverInstanceSettings{});
    cron_ = std::make_shared<cron::CustomCron>();
    background_ = std::make_shared<base::Executor>(2);
    DriverDeps deps;
    deps.InstanceBase = base_;
    deps.API = api_;
    deps.Cron = cron_;
    deps.Reloads = background_;
    DriverSettings settings;
    settings.AnswerWait = answer_wait;
    if (customize) customize(deps, settings);
    driver_ = std::make_shared<Driver>(settings, std::move(deps));
    auto provider = std::make_shared<provider::DriverProvider>(
        provider::ProviderDeps{driver_, nullptr, nullptr, nullptr,
                               on_connect ? background_ : nullptr, base_, nullptr},
        std::make_shared<grpcmw::UnaryChain>());
    server_ = std::make_unique<app::GrpcServer>(
        app::GrpcServerOptions{"127.0.0.1", 0, 0},
        [provider](grpc::ServerBuilder& b) { b.RegisterService(provider.get()); });
    auto started = server_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    provider_ = provider;
  }

  void TearDown() override {
    for (auto& [id, client] : clients_) client->Stop();
    clients_.clear();
    if (server_) server_->Stop(0s);
    if (cron_) cron_->Stop();
    if (background_) background_->Stop();
    driver_.reset();
    if (db_) (void)db_->DropDB(ctx_, project_);
    if (close_db_) close_db_();
    if (close_api_) close_api_();
  }

  // Stores instance `id` of `group`; `extra` is merged over a node of the "average" rule.
  void AddInstance(const std::string& id, const std::string& group, const Json& extra = {}) {
    Json j = {{"name", "实例 " + id},
              {"groupId", group},
              {"driverType", kDriverType},
              {"runMode", "node"},
              {"distributed", "average"}};
    if (extra.is_object()) j.merge_patch(extra);
    auto form = entity::DriverInstanceSchema::FromJSON(j);
    ASSERT_TRUE(form.has_value()) << form.error().Text();
    form->id = id;
    auto record = form->ToEntity();
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    record->createTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Written over a stored one of the same id; the first record of a project creates the table.
    if (store_->Replace(ctx_, project_, id, *record).has_value()) return;
    auto st = store_->Create(ctx_, project_, &*record);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  // Connects a driver client for service `id` with `streams`; waits until they are accepted
  // when `wait`.
  driverlink::DriverClient& Connect(const std::string& id, bool wait = true,
                                    std::vector<driverlink::Stream> streams = {
                                        driverlink::kAllStreams.begin(),
                                        driverlink::kAllStreams.end()}) {
    auto& got = received_[id];
    got = std::make_shared<Received>();
    driverlink::ClientOptions options;
    options.streams = std::move(streams);
    options.handler = [got](const driverlink::Request& req, const driverlink::Reply& reply) {
      if (req.stream != driverlink::Stream::kStart) return;
      std::string answer;
      {
        std::lock_guard lock(got->mu);
        got->configs.push_back(req.payload);
        answer = got->answer;
        got->changed.notify_all();
      }
      if (!answer.empty()) reply.Send(answer);
    };
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                       grpc::InsecureChannelCredentials());
    auto client = std::make_unique<driverlink::DriverClient>(
        channel, driverlink::Identity{project_, kDriverType, "Modbus 驱动", id}, options);
    client->Start();
    if (wait) EXPECT_TRUE(client->WaitReady(10s)) << "streams of " << id << " not accepted";
    auto& slot = clients_[id];
    slot = std::move(client);
    return *slot;
  }

  void SetAnswer(const std::string& id, std::string answer) {
    std::lock_guard lock(received_.at(id)->mu);
    received_.at(id)->answer = std::move(answer);
  }
  std::vector<std::string> Configs(const std::string& id) {
    std::lock_guard lock(received_.at(id)->mu);
    return received_.at(id)->configs;
  }
  size_t Count(const std::string& id) { return Configs(id).size(); }
  // The last document `id` received, parsed; null when none.
  Json Last(const std::string& id) {
    auto all = Configs(id);
    return all.empty() ? Json() : Json::parse(all.back());
  }
  // Waits until `id` has received at least `n` documents.
  bool WaitCount(const std::string& id, size_t n, std::chrono::milliseconds bound = 10s) {
    auto& got = *received_.at(id);
    std::unique_lock lock(got.mu);
    return got.changed.wait_for(lock, bound, [&] { return got.configs.size() >= n; });
  }
  void ClearConfigs() {
    for (auto& [id, got] : received_) {
      std::lock_guard lock(got->mu);
      got->configs.clear();
    }
  }

  // The table ids of a configuration document, in order.
  static std::vector<std::string> TableIds(const Json& doc) {
    std::vector<std::string> out;
    if (doc.is_object() && doc["tables"].is_array()) {
      for (const auto& t : doc["tables"]) out.push_back(t.value("id", ""));
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  std::string project_ = store::testing::UniqueProject();
  std::shared_ptr<apiclient::Client> api_;
  util::Cleanup close_api_;
  std::shared_ptr<store::DB> db_;
  std::function<void()> close_db_;
  std::shared_ptr<model::DriverInstance> store_;
  std::shared_ptr<DriverInstanceBase> base_;
  std::shared_ptr<cron::CustomCron> cron_;
  std::shared_ptr<base::Executor> background_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<provider::DriverProvider> provider_;
  std::unique_ptr<app::GrpcServer> server_;
  std::map<std::string, std::shared_ptr<Received>> received_;
  std::map<std::string, std::unique_ptr<driverlink::DriverClient>> clients_;
};

}  // namespace bll::testing
