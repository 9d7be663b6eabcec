// Pool: hands out idle connections (after a health check), dials new ones up to the size, and
// makes callers wait, bounded, when all are in use.
#include "service/redisdb/pool.h"

namespace redisdb {
namespace {

// How long a call waits for a free connection when its context allows longer.
constexpr auto kPoolTimeout = kReadTimeout + std::chrono::seconds(1);

}  // namespace

Pool::Pool(std::string addr, std::string password, size_t size)
    : addr_(std::move(addr)), password_(std::move(password)), size_(size == 0 ? 1 : size) {}

Pool::~Pool() { (void)Close(); }

std::vector<RedisResult> Pool::Exec(const base::Context& ctx, const std::vector<Command>& cmds) {
  auto conn = Acquire(ctx);
  if (!conn) return std::vector<RedisResult>(cmds.size(), RedisResult::Failure(conn.error()));
  auto out = (*conn)->Exec(ctx, cmds);
  Release(std::move(*conn));
  return out;
}

errors::Result<std::unique_ptr<Connection>> Pool::Acquire(const base::Context& ctx) {
  std::optional<base::Context> bounded;  // created only when the call has to wait
  std::unique_lock lock(mu_);
  while (true) {
    auto ready = [this] { return closed_ || !idle_.empty() || open_ < size_; };
    if (!ready()) {
      if (!bounded) bounded = ctx.WithTimeout(kPoolTimeout);
      if (!bounded->Wait(cv_, lock, ready)) {
        if (ctx.Done()) return errors::Fail(errors::Error::New(ctx.Err()));
        return errors::Fail(errors::Error::New("redis: connection pool timeout"));
      }
    }
    if (closed_) return errors::Fail(errors::Error::New(kClosedText));
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->Healthy()) return conn;
      conn.reset();  // the server closed it while idle: drop it and look again
      lock.lock();
      --open_;
      continue;
    }
    ++open_;
    lock.unlock();
    auto conn = Connection::Dial(ctx, addr_, password_);
    if (conn) return conn;
    lock.lock();
    --open_;
    cv_.notify_one();
    return errors::Fail(conn.error());
  }
}

void Pool::Release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mu_);
  if (conn->Broken() || closed_) {
    --open_;
    lock.unlock();
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
    lock.unlock();
  }
  cv_.notify_one();
}

errors::Status Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
  errors::Status status;
  for (auto& conn : idle) {
    auto closed = conn->Close();
    if (!closed && status) status = closed;
  }
  return status;
}

}  // namespace redisdb
