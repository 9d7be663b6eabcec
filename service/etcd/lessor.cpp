// Lessor: lease keep-alive over one shared LeaseKeepAlive stream.
#include "service/etcd/lessor.h"

#include <algorithm>

#include "base/thread_name.h"

namespace etcd::internal {
namespace {

// Resend interval while a renewal is unanswered, and the pause before reopening a broken stream.
constexpr auto kLeaseRetry = std::chrono::milliseconds(500);
// Longest sleep of the loop when nothing is due (new entries wake it at once).
constexpr auto kIdle = std::chrono::seconds(1);

}  // namespace

// One open renewal stream: the context that cancels it, the call itself and the thread reading its
// answers. The loop thread owns it and does the writing. Close() must join `reader` before this is
// destroyed, because that thread works through a raw pointer to it.
struct Lessor::Stream {
  std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                           etcdserverpb::LeaseKeepAliveResponse>>
      rw;
  std::thread reader;
};

// The caller's hold on one keep-alive. It refers to the Lessor weakly and so may outlive it;
// stopping twice is harmless, and the destructor relies on that.
class Lessor::Handle : public Subscription {
 public:
  Handle(std::weak_ptr<Lessor> lessor, std::shared_ptr<Entry> entry)
      : lessor_(std::move(lessor)), entry_(std::move(entry)) {}
  ~Handle() override { Stop(); }
  void Stop() override {
    // Remove() has released mu_ before the gate waits, because a callback in progress may itself
    // need mu_. The gate then holds back an entry that the loop has already taken out for
    // reporting.
    if (auto lessor = lessor_.lock()) lessor->Remove(entry_);
    entry_->gate.Stop();
  }

 private:
  std::weak_ptr<Lessor> lessor_;
  std::shared_ptr<Entry> entry_;
};

errors::Result<std::unique_ptr<Subscription>> Lessor::KeepAlive(const Lease& lease,
                                                                Client::LostFn on_lost) {
  if (lease.id == 0 || lease.ttl <= 0) {
    return errors::Fail(
        errors::Error::Newf("etcd keep-alive: invalid lease {} with ttl {}", lease.id, lease.ttl));
  }
  auto entry = std::make_shared<Entry>();
  entry->id = lease.id;
  entry->next_send = Clock::now();
  entry->expiry = entry->next_send + std::chrono::seconds(lease.ttl);
  entry->on_lost = std::move(on_lost);
  {
    // The stop check, the insertion and the thread start share one lock, so Stop() either sees
    // this entry or makes this call fail.
    std::lock_guard lock(mu_);
    if (stopping_ || conn_->Closed()) return errors::Fail(Conn::ClosedError("keep-alive"));
    entries_.push_back(entry);
    // The first lease starts the loop. The thread's own reference keeps the Lessor alive until
    // Loop() returns, so ending it takes Stop(), not just dropping the other references.
    if (!thread_.joinable()) thread_ = std::thread([self = shared_from_this()] {
      base::NameThisThread("etcd-lease");
      self->Loop();
    });
  }
  cv_.notify_all();
  return std::make_unique<Handle>(weak_from_this(), std::move(entry));
}

void Lessor::Remove(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  std::erase(entries_, entry);
  std::erase(gone_, entry);
}

void Lessor::Stop() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (stream_ctx_ != nullptr) stream_ctx_->TryCancel();
    entries.swap(entries_);
    gone_.clear();
  }
  cv_.notify_all();
  for (auto& e : entries) e->gate.Stop();
  Join();
}

void Lessor::Join() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock, so a second caller gets an empty thread and returns instead of
    // joining twice.
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  // Stopped from a callback on the loop thread: the loop ends by itself after the callback.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

void Lessor::Loop() {
  std::unique_ptr<Stream> stream;
  Clock::time_point reopen_at{};
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    std::vector<std::shared_ptr<Entry>> expired;
    std::vector<std::shared_ptr<Entry>> gone;
    gone.swap(gone_);
    auto due = Due(now, expired);
    bool broken = reader_done_;
    bool idle = entries_.empty();
    // Callbacks, connection waits, writes and Close() run without mu_: they can block or need the
    // lock themselves.
    lock.unlock();

    Report(gone, "the lease no longer exists");
    Report(expired, "no renewal succeeded before the lease ran out");
    // An idle stream is closed too, but without setting reopen_at, so a lease added later does not
    // wait out the retry pause.
    if (stream && (broken || idle)) {
      Close(std::move(stream));
      if (broken) reopen_at = Clock::now() + kLeaseRetry;
    }
    // A channel that is not connected is given a bounded wait to reconnect (the wait is what
    // drives it), so that expiry is still checked every half second meanwhile.
    if (!stream && !due.empty() && Clock::now() >= reopen_at &&
        conn_->WaitReady(conn_->Current(), kLeaseRetry)) {
      stream = Open();
    }
    // Ids that go unsent, for want of a stream or after a failed write, come up again: Due() has
    // already set their next attempt half a second ahead.
    if (stream) {
      etcdserverpb::LeaseKeepAliveRequest req;
      for (int64_t id : due) {
        req.set_id(id);
        // A failed write means the stream is gone; the reader sees it end and says so.
        if (!stream->rw->Write(req)) break;
      }
    }

    lock.lock();
    // Expiry is missing from the predicate because NextWake() already ends the wait at the
    // earliest one.
    cv_.wait_until(lock, NextWake(Clock::now()), [&] {
      return stopping_ || reader_done_ || !gone_.empty() ||
             std::any_of(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e->next_send <= Clock::now(); });
    });
  }
  lock.unlock();
  if (stream) Close(std::move(stream));
}

// Expiry is tested first, so a lease that ran out is not renewed again. With expiry at 10.0 s and
// a renewal due at 9.8 s, the pass at 9.8 s returns the id and moves next_send to 10.3 s;
// unanswered, the entry goes to `lost` at 10.0 s.
std::vector<int64_t> Lessor::Due(Clock::time_point now, std::vector<std::shared_ptr<Entry>>& lost) {
  std::vector<int64_t> due;
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    if (e->expiry <= now) {
      lost.push_back(e);
      return true;
    }
    if (e->next_send <= now) {
      due.push_back(e->id);
      e->next_send = now + kLeaseRetry;
    }
    return false;
  });
  return due;
}

Lessor::Clock::time_point Lessor::NextWake(Clock::time_point now) const {
  auto wake = now + kIdle;
  for (const auto& e : entries_) wake = std::min({wake, e->next_send, e->expiry});
  return wake;
}

std::unique_ptr<Lessor::Stream> Lessor::Open() {
  auto stream = std::make_unique<Stream>();
  // Fail-fast: a stream waiting for a connection would hold up the loop.
  conn_->PrepareStream(*stream->ctx, false);
  const Endpoint& ep = conn_->Current();
  {
    // Checking stopping_ and publishing the context in one step leaves no gap: Stop() either finds
    // the context to cancel or no stream is opened.
    std::lock_guard lock(mu_);
    if (stopping_) return nullptr;
    stream_ctx_ = stream->ctx.get();
    reader_done_ = false;
  }
  stream->rw = ep.lease->LeaseKeepAlive(stream->ctx.get());
  stream->reader = std::thread([this, raw = stream.get()] {
    base::NameThisThread("etcd-lease-rd");
    Read(raw);
  });
  return stream;
}

// Call without mu_, since the reader needs it to finish. The pointer is cleared before the context
// dies, the cancel unblocks Read(), and Finish() waits until the reader is gone.
void Lessor::Close(std::unique_ptr<Stream> stream) {
  {
    std::lock_guard lock(mu_);
    stream_ctx_ = nullptr;
  }
  stream->ctx->TryCancel();
  stream->reader.join();
  grpc::Status st = stream->rw->Finish();
  conn_->AfterStream(st);
  std::lock_guard lock(mu_);
  // The reader set this on its way out; left true, it would keep waking the loop with no stream to
  // close.
  reader_done_ = false;
}

void Lessor::Read(Stream* stream) {
  etcdserverpb::LeaseKeepAliveResponse resp;
  while (stream->rw->Read(&resp)) {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
      if (e->id != resp.id()) return false;
      if (resp.ttl() <= 0) {
        gone_.push_back(e);
        return true;
      }
      // A granted ttl of 10 s puts the next renewal 3.333 s from now and the expiry 10 s from now,
      // leaving over 6 s for retries. Entries sharing a lease id are all updated by one answer.
      e->next_send = now + std::chrono::milliseconds(resp.ttl() * 1000 / 3);
      e->expiry = now + std::chrono::seconds(resp.ttl());
      return false;
    });
    if (!gone_.empty()) cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  reader_done_ = true;
  cv_.notify_all();
}

void Lessor::Report(const std::vector<std::shared_ptr<Entry>>& lost, const char* why) {
  for (const auto& e : lost) {
    auto err = errors::Error::Newf("etcd keep-alive of lease {}: {}", e->id, why);
    // The gate skips an entry stopped since it was collected; an empty on_lost is allowed.
    e->gate.Run([&] {
      if (e->on_lost) e->on_lost(err);
    });
  }
}

}  // namespace etcd::internal
