// PrefixWatch: one watch of a key prefix on its own thread. It reads the prefix, reports what
// changed since its last read, then follows a Watch stream from the revision after that read;
// when the stream breaks (or the server cancels the watch), it pauses briefly and starts over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/etcd/client.h"
#include "service/etcd/conn.h"
#include "service/etcd/gate.h"

namespace etcd::internal {

class PrefixWatch : public std::enable_shared_from_this<PrefixWatch> {
 public:
  static std::shared_ptr<PrefixWatch> Start(std::shared_ptr<Conn> conn, std::string prefix,
                                            Client::WatchFn fn);
  // Ends the watch; waits for a callback in progress unless called from inside it.
  void Stop();

 private:
  PrefixWatch(std::shared_ptr<Conn> conn, std::string prefix, Client::WatchFn fn)
      : conn_(std::move(conn)), prefix_(std::move(prefix)), fn_(std::move(fn)) {}

  void Run();
  // Reads the prefix and reports the difference to `known_`; the read's revision, or nullopt.
  std::optional<int64_t> Sync();
  // Follows the watch stream from `revision` until it ends.
  void Follow(int64_t revision);
  // Reports one event and records it in `known_`; false once stopped.
  bool Emit(WatchEvent::Type type, const std::string& key, const std::string& value,
            int64_t mod_revision);
  // Waits `d` unless stopped first; false when stopped.
  bool Pause(std::chrono::milliseconds d);
  // Registers how to cancel the operation in progress; false when already stopping.
  bool SetCancel(std::function<void()> cancel);

  const std::shared_ptr<Conn> conn_;
  const std::string prefix_;
  const Client::WatchFn fn_;
  CallbackGate gate_;
  std::map<std::string, int64_t> known_;  // key -> mod revision; used by the watch thread only
  std::mutex mu_;                         // guards stopping_, cancel_, thread_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::function<void()> cancel_;
  std::thread thread_;
};

}  // namespace etcd::internal
