// Lessor: keeps leases alive through one LeaseKeepAlive stream shared by all of them. A loop
// thread sends each lease's renewal when it is due (a third of its time to live after the last
// answer, every half second while none comes), reopens the stream when it breaks, and declares a
// lease lost when its time runs out without renewal; a reader thread takes the answers. Lost
// leases are reported on the loop thread only, so a callback may stop anything, the client too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/etcd/client.h"
#include "service/etcd/conn.h"
#include "service/etcd/gate.h"

namespace etcd::internal {

class Lessor : public std::enable_shared_from_this<Lessor> {
 public:
  explicit Lessor(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Lessor() { Stop(); }

  errors::Result<std::unique_ptr<Subscription>> KeepAlive(const Lease& lease,
                                                          Client::LostFn on_lost);
  // Ends every keep-alive without reporting them lost.
  void Stop();

 private:
  using Clock = base::Context::Clock;
  struct Entry {
    int64_t id = 0;
    Clock::time_point next_send;
    Clock::time_point expiry;  // no renewal succeeded before this: the lease is gone
    Client::LostFn on_lost;
    CallbackGate gate;
  };
  struct Stream;
  class Handle;

  void Remove(const std::shared_ptr<Entry>& entry);
  void Loop();
  // Under mu_: drops expired entries into `lost`, returns the ids whose renewal is due.
  std::vector<int64_t> Due(Clock::time_point now, std::vector<std::shared_ptr<Entry>>& lost);
  Clock::time_point NextWake(Clock::time_point now) const;
  std::unique_ptr<Stream> Open();
  void Close(std::unique_ptr<Stream> stream);
  void Read(Stream* stream);
  static void Report(const std::vector<std::shared_ptr<Entry>>& lost, const char* why);
  void Join();

  const std::shared_ptr<Conn> conn_;
  std::mutex mu_;  // guards entries_, gone_, stopping_, reader_done_, stream_ctx_, thread_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::shared_ptr<Entry>> gone_;  // the server answered "no such lease"; to report
  bool stopping_ = false;
  bool reader_done_ = false;
  grpc::ClientContext* stream_ctx_ = nullptr;  // of the open stream, for cancelling it
  std::thread thread_;
};

}  // namespace etcd::internal
