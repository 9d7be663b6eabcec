// Pool: the store's connections. At most `max_open` connections exist at once; a request that
// finds none free waits until one is returned, its context ends or the acquire timeout passes,
// so every wait ends. Returned connections are kept for reuse up to `max_idle`; connections older
// than `max_lifetime` or shown broken by a failure are closed instead.
//
// Every pool reports to metrics::Default() while it lives (several pools add up):
//   driver_db_connections_open, driver_db_connections_in_use   connections in existence, lent
//   driver_db_waiting, driver_db_waits_total                   callers waiting now, waits so far
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "errors/error.h"
#include "service/metrics/registry.h"
#include "service/store/conn.h"

namespace store {

class Pool {
 public:
  struct Limits {
    int max_open = 0;  // <= 0: no limit
    int max_idle = 2;
    std::chrono::seconds max_lifetime{0};  // <= 0: no limit
    std::chrono::milliseconds acquire_timeout{30000};
  };
  using Opener = std::function<errors::Result<std::unique_ptr<Conn>>()>;

  Pool(Opener open, Limits limits);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection lent to one caller; returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born)
        : pool_(pool), conn_(std::move(conn)), born_(born) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point born_;
  };

  // Lends a connection, opening one when none is idle and the limit allows. Waits for a returned
  // connection otherwise; fails when `ctx` ends or the acquire timeout passes first.
  errors::Result<Lease> Acquire(const base::Context& ctx);

  // Closes the idle connections and refuses further leases; leased connections are closed when
  // returned.
  void Close();

  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;
    uint64_t waits = 0;  // acquires that found no connection and waited, since the start
  };
  Stats stats() const;

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
  };

  void Release(std::unique_ptr<Conn> conn, std::chrono::steady_clock::time_point born);
  bool Expired(std::chrono::steady_clock::time_point born) const;

  const Opener open_;
  const Limits limits_;
  void Collect(metrics::Registry& scrape) const;

  mutable std::mutex mu_;  // guards idle_, open_count_, waiting_, waits_, closed_
  std::condition_variable_any cv_;
  std::deque<Idle> idle_;
  int open_count_ = 0;  // connections in existence: idle, lent, or being opened
  int waiting_ = 0;
  uint64_t waits_ = 0;
  bool closed_ = false;
  // Last member: the collector is removed before the rest of the pool goes.
  metrics::CollectorHandle collector_;
};

}  // namespace store
