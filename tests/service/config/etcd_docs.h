// Configuration documents put into the test etcd under a prefix of their own, removed at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/etcd/client.h"
#include "service/util/ids.h"
#include "tests/support/test_env.h"

namespace configtest {

// Stores test documents in etcd under a prefix holding a new UUID, so runs that share a server do
// not read each other's keys. The constructor connects and throws if it cannot, Put writes a
// document and notes its key, and the destructor deletes the noted keys before it closes the
// client.
class EtcdDocs {
 public:
  EtcdDocs() : prefix_("/driver-test/config/" + util::NewUUID() + "/") {
    auto client = etcd::Client::New(Settings());
    if (!client) throw std::runtime_error("etcd: " + client.error().Text());
    client_ = *client;
  }
  ~EtcdDocs() {
    for (const auto& key : keys_) (void)client_->Delete(base::Context::Background(), key);
    (void)client_->Close();
  }

  static etcd::Settings Settings() { return {{testsupport::EtcdEndpoint()}, 5, "", ""}; }

  const std::string& Prefix() const { return prefix_; }

  void Put(const std::string& name, const std::string& text) {
    std::string key = prefix_ + name;
    auto st =
        client_->Put(base::Context::Background().WithTimeout(std::chrono::seconds(5)), key, text);
    // On failure this returns from Put only, before the key is noted, and the calling test goes
    // on.
    ASSERT_TRUE(st) << st.error().Text();
    keys_.push_back(key);
  }

 private:
  std::string prefix_;
  std::shared_ptr<etcd::Client> client_;
  std::vector<std::string> keys_;
};

}  // namespace configtest
