// Helpers of the Redis client integration suites: settings for the servers of the test
// environment, clients that clean up after themselves, unique key prefixes, and a private
// password-protected Redis server that a test can stop and start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/redisdb/redis.h"
#include "service/util/ids.h"
#include "tests/support/test_env.h"

// Failure messages show a result's value or its error text instead of its bytes.
namespace errors {
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r) {
    *os << ::testing::PrintToString(*r);
  } else {
    *os << "error: " << r.error().Text();
  }
}
}  // namespace errors

namespace redisdb::itest {

inline base::Context Bg() { return base::Context::Background(); }

inline Settings SingleSettings() { return {"", {testsupport::RedisAddr()}, "", 0}; }
inline Settings ClusterSettings() { return {"CLUSTER", testsupport::RedisClusterAddrs(), "", 0}; }

// Keys of one test never meet those of another test or of another run.
inline std::string UniquePrefix() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("redisdb-itest:") + info->name() + ":" + util::NewObjectID() + ":";
}

// A client and its clean-up, which runs when the holder goes away.
class Client {
 public:
  explicit Client(const Settings& settings) {
    auto made = NewRedisDB(settings);
    if (!made) {
      ADD_FAILURE() << "NewRedisDB: " << made.error().Text();
      return;
    }
    db_ = made->first;
    cleanup_ = made->second;
  }
  ~Client() { Cleanup(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Cleanup() {
    if (cleanup_) std::exchange(cleanup_, nullptr)();
  }
  bool ok() const { return db_ != nullptr; }
  RedisDB* operator->() const { return db_.get(); }
  RedisDB& operator*() const { return *db_; }

 private:
  std::shared_ptr<RedisDB> db_;
  util::Cleanup cleanup_;
};

// Polls `pred` every 20 ms for at most `limit`; true once it holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A Redis server of its own (random port, temporary folder, generated password).
class PrivateRedis {
 public:
  PrivateRedis()
      : dir_(testsupport::TempDir()),
        port_(testsupport::FreePort()),
        password_(util::NewObjectID()) {}
  ~PrivateRedis() { Stop(); }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Password() const { return password_; }
  Settings WithPassword(std::string password, int pool_size = 0) const {
    return {"", {Addr()}, std::move(password), pool_size};
  }

  // Starts the server and waits (bounded) until it answers.
  bool Start() {
    std::string cmd = "redis-server --port " + std::to_string(port_) +
                      " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes --dir " + dir_ +
                      " --pidfile " + dir_ + "/redis.pid --logfile " + dir_ +
                      "/redis.log --requirepass " + password_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    return Eventually([&] { return NewRedisDB(WithPassword(password_, 1)).has_value(); });
  }

  // Stops the server and waits (bounded) until it has exited.
  void Stop() {
    std::ifstream in(dir_ + "/redis.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    in.close();
    std::remove((dir_ + "/redis.pid").c_str());
    ::kill(pid, SIGTERM);
    // A stopped daemon may stay a zombie here. Its main thread turns zombie before the other
    // threads have ended and its sockets are closed, so wait until no other thread is left.
    Eventually([&] {
      const std::string proc = "/proc/" + std::to_string(pid);
      std::ifstream stat(proc + "/stat");
      std::string skip, state;
      if (!(stat >> skip >> skip >> state)) return true;
      std::error_code ec;
      auto tasks = std::distance(std::filesystem::directory_iterator(proc + "/task", ec),
                                 std::filesystem::directory_iterator());
      return state == "Z" && tasks <= 1 && !Listening();
    });
  }

 private:
  bool Listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_;
  int port_;
  std::string password_;
};

}  // namespace redisdb::itest
