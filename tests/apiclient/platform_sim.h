// Test helpers around the simulators: a platform-sim process registered in the test etcd under
// a tag of its own (registry metadata {"sim": tag}), the calls it recorded, and an `API` section
// whose node filter selects exactly that simulator.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/config/app.h"
#include "service/etcd/client.h"
#include "service/util/ids.h"
#include "tests/support/process.h"
#include "tests/support/test_env.h"

namespace simtest {

using Json = nlohmann::json;

// A tag no other test uses.
inline std::string UniqueTag() { return "t" + util::NewUUID().substr(0, 8); }

// Access keys every default fixture accepts.
inline constexpr char kAK[] = "ak-tenant";
inline constexpr char kSK[] = "sk-tenant";
inline constexpr char kProjectAK[] = "ak-project";
inline constexpr char kProjectSK[] = "sk-project";
inline constexpr char kKeyProject[] = "key-project";

// A fixture with the two access keys and token checks on; `extra` is merged over it.
inline Json Fixture(const Json& extra = Json::object(), int64_t ttl_seconds = 3600) {
  Json f = {{"accessKeys",
             {{{"ak", kAK}, {"sk", kSK}, {"type", "tenant"}, {"ttlSeconds", ttl_seconds}},
              {{"ak", kProjectAK},
               {"sk", kProjectSK},
               {"type", "project"},
               {"projectId", kKeyProject},
               {"ttlSeconds", ttl_seconds}}}},
            {"requireToken", true}};
  f.merge_patch(extra);
  return f;
}

inline std::shared_ptr<etcd::Client> Etcd() {
  auto made = etcd::Client::New(etcd::Settings{{testsupport::EtcdEndpoint()}, 10, "", ""});
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made ? *made : nullptr;
}

// The `API` section of a client that sees only simulators tagged `tag`.
inline config::APISection ApiConfig(const std::string& tag, uint64_t timeout = 10) {
  config::APISection cfg;
  cfg.Metadata = {{"sim", tag}};
  cfg.Type = "tenant";
  cfg.AK = kAK;
  cfg.SK = kSK;
  cfg.Timeout = timeout;
  return cfg;
}

class PlatformSim {
 public:
  // Starts the simulator with `fixture`, registered as `names` with metadata {"sim": tag}.
  // `metadata` replaces the tag's metadata when given as "k=v" texts; `extra` adds arguments.
  PlatformSim(const Json& fixture, std::string tag,
              std::vector<std::string> names = {"spm", "core", "flow", "flow-engine"},
              std::vector<std::string> metadata = {}, std::vector<std::string> extra = {})
      : tag_(std::move(tag)) {
    std::string dir = testsupport::TempDir();
    std::string fixture_path = dir + "/fixture.json";
    record_path_ = dir + "/calls.jsonl";
    std::ofstream(fixture_path) << fixture.dump();
    std::vector<std::string> args = {
        "--fixture", fixture_path, "--etcd", testsupport::EtcdEndpoint(), "--record", record_path_};
    if (metadata.empty()) metadata.push_back("sim=" + tag_);
    for (const auto& m : metadata) {
      args.push_back("--metadata");
      args.push_back(m);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& n : names) {
      args.push_back("--name");
      args.push_back(n);
    }
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("tools/platform-sim/platform-sim"), args);
    ready_ = proc_->WaitForOutput("platform-sim listening on", std::chrono::seconds(20));
    EXPECT_TRUE(ready_) << proc_->Output();
  }
  ~PlatformSim() { Stop(); }

  bool ready() const { return ready_; }
  const std::string& tag() const { return tag_; }

  // Ends the simulator gracefully: its registry records are deleted.
  void Stop() {
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGTERM);
      proc_->Wait(std::chrono::seconds(10));
    }
  }

  // Sends `sig` to the simulator (SIGSTOP freezes it as a hung peer would, SIGCONT thaws it).
  void Signal(int sig) {
    if (proc_) proc_->Signal(sig);
  }

  // Every recorded call, in order.
  std::vector<Json> Calls() const {
    std::vector<Json> out;
    std::ifstream in(record_path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // The recorded calls of `method`.
  std::vector<Json> CallsOf(const std::string& method) const {
    std::vector<Json> out;
    for (auto& c : Calls()) {
      if (c["method"] == method) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  std::string tag_;
  std::string record_path_;
  std::unique_ptr<testsupport::Process> proc_;
  bool ready_ = false;
};

// Polls `pred` every 20 ms for at most `bound`.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace simtest
