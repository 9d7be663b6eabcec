// Pool: lending, returning and closing connections.
#include "service/store/pool.h"

#include <vector>

#include "service/store/conn.h"

namespace store {

using Clock = std::chrono::steady_clock;

Pool::Pool(Opener open, Limits limits) : open_(std::move(open)), limits_(limits) {
  collector_ = metrics::Default().AddCollector([this](metrics::Registry& s) { Collect(s); });
}

Pool::~Pool() {
  // The collector calls back into this pool, so it is removed before any teardown starts.
  collector_.reset();
  Close();
}

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), born_(other.born_) {}

Pool::Lease::~Lease() {
  // A lease that was moved from holds no connection, so only the last holder returns it. The raw
  // pool pointer means that the pool must outlive its leases.
  if (conn_) pool_->Release(std::move(conn_), born_);
}

bool Pool::Expired(Clock::time_point born) const {
  // The birth time travels with the connection through each lease and return, so reuse does not
  // extend its life.
  return limits_.max_lifetime.count() > 0 && Clock::now() - born >= limits_.max_lifetime;
}

errors::Result<Pool::Lease> Pool::Acquire(const base::Context& ctx) {
  // Bound the wait even when the caller's context has no deadline.
  base::Context bounded = ctx.WithTimeout(limits_.acquire_timeout);
  std::vector<std::unique_ptr<Conn>> expired;  // closed outside the lock
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errors::Fail(DatabaseError("sql: database is closed"));
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.front());
      idle_.pop_front();
      if (!Expired(idle.born)) {
        lock.unlock();
        expired.clear();
        return Lease(this, std::move(idle.conn), idle.born);
      }
      // Dropping an expired connection frees its slot: with max_open 1 and one expired idle
      // connection the count goes from 1 to 0, and the check below opens a new one instead of
      // waiting.
      --open_count_;
      expired.push_back(std::move(idle.conn));
    }
    if (limits_.max_open <= 0 || open_count_ < limits_.max_open) break;
    ++waiting_;
    ++waits_;
    bool ready = bounded.Wait(
        cv_, lock, [this] { return closed_ || !idle_.empty() || open_count_ < limits_.max_open; });
    --waiting_;
    if (!ready) {
      // Asks the caller's context, not the bounded one, to tell the caller's own end from the
      // pool's timeout.
      std::string why = ctx.Done() ? ctx.Err() : "timed out waiting for a database connection";
      return errors::Fail(DatabaseError(why));
    }
  }
  // The slot is taken before unlocking, so that callers arriving while the opener runs cannot push
  // the count past max_open.
  ++open_count_;
  lock.unlock();
  expired.clear();
  auto conn = open_();
  if (!conn) {
    {
      std::lock_guard relock(mu_);
      --open_count_;
    }
    cv_.notify_one();
    return errors::Fail(DatabaseError(conn.error().Text()));
  }
  return Lease(this, std::move(*conn), Clock::now());
}

void Pool::Release(std::unique_ptr<Conn> conn, Clock::time_point born) {
  {
    std::lock_guard lock(mu_);
    int max_idle = limits_.max_idle;
    if (!closed_ && conn->healthy() && !Expired(born) &&
        static_cast<int>(idle_.size()) < max_idle) {
      // Most recently used first: its prepared statements and buffers are warm.
      idle_.push_front(Idle{std::move(conn), born});
    } else {
      --open_count_;
    }
  }
  cv_.notify_one();
  // A connection that was not kept closes here, outside the lock.
}

void Pool::Close() {
  // Declared outside the locked block, so that the swapped-out connections are destroyed after the
  // mutex is released.
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Lent connections stay counted until Release subtracts them: 5 open with 2 idle leaves 3
    // here.
    open_count_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{open_count_, static_cast<int>(idle_.size()), waiting_, waits_};
}

void Pool::Collect(metrics::Registry& scrape) const {
  Stats s = stats();
  scrape.AddGauge("driver_db_connections_open", "Database connections in existence.")
      .With({})
      .Add(s.open);
  // This includes connections still being opened, since Acquire counts them before the opener
  // runs.
  scrape.AddGauge("driver_db_connections_in_use", "Database connections lent to callers.")
      .With({})
      .Add(s.open - s.idle);
  scrape.AddGauge("driver_db_waiting", "Callers waiting for a database connection.")
      .With({})
      .Add(s.waiting);
  scrape.AddCounter("driver_db_waits_total", "Connection requests that had to wait.")
      .With({})
      .Inc(s.waits);
}

}  // namespace store
