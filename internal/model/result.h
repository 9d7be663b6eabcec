// Pending-request tables: a request sent to a driver waits on its own single-slot reply under its
// request id until the stream handler hands over the driver's result with the same id.
//
// A caller either blocks in Wait or registers OnEnd and holds no thread while the driver works.
//
// A reply also remembers the stream its request went out on, so that when that stream ends every
// request still waiting for an answer from it is woken at once instead of waiting for its
// context (CloseSentOn).
//
// A table made with its kind's LinkCounters counts its waits (link_metrics.h): in flight from
// Add until the reply ends or is dropped, and how each ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "internal/model/link_metrics.h"
#include "internal/model/stream_kind.h"

namespace model {

// Why a waiting request ends when the stream it went out on ends before answering.
inline constexpr char kStreamGoneText[] = "driver stream closed before answering";

// A queue of capacity 1 holding one result.
template <typename R>
class Reply {
 public:
  explicit Reply(const void* sent_on, const LinkCounters* counters = nullptr)
      : sent_on_(sent_on), counters_(counters) {
    if (counters_) counters_->in_flight->Add(1);
  }
  ~Reply() {
    // Dropped without an end (its send failed): no longer in flight, and no answer either.
    if (counters_ && !EndedLocked()) counters_->in_flight->Add(-1);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  enum class Ended { kResult, kContext, kClosed };

  // Puts `result` in without waiting. False, and the result is discarded, when the slot already
  // holds one or the wait was ended by Close.
  bool Offer(R result) {
    std::function<void(Ended)> done;
    {
      std::lock_guard lock(mu_);
      if (EndedLocked()) return false;
      value_ = std::move(result);
      done = std::move(on_end_);
    }
    if (counters_) counters_->Ended(LinkEnd::kAnswered, started_);
    Notify(std::move(done), Ended::kResult);
    return true;
  }

  // Ends the wait without a result; `reason` says why (the stream went away).
  void Close(std::string reason) {
    std::function<void(Ended)> done;
    {
      std::lock_guard lock(mu_);
      if (EndedLocked()) return;
      closed_ = true;
      reason_ = std::move(reason);
      done = std::move(on_end_);
    }
    if (counters_) counters_->Ended(LinkEnd::kClosed, started_);
    Notify(std::move(done), Ended::kClosed);
  }

  // Ends the wait as the end of the caller's context does (deadline or cancellation).
  void Expire() {
    std::function<void(Ended)> done;
    {
      std::lock_guard lock(mu_);
      if (EndedLocked()) return;
      expired_ = true;
      done = std::move(on_end_);
    }
    if (counters_) counters_->Ended(LinkEnd::kExpired, started_);
    Notify(std::move(done), Ended::kContext);
  }

  // Runs `done` once with the way the reply ended, on the thread that ends it (Offer, Close or
  // Expire), or at once on this thread when it has already ended. `done` must not block: it runs
  // on the stream reader or a timer. One callback per reply.
  void OnEnd(std::function<void(Ended)> done) {
    std::optional<Ended> ended;
    {
      std::lock_guard lock(mu_);
      ended = EndedAsLocked();
      if (!ended) on_end_ = std::move(done);
    }
    if (ended) done(*ended);
  }

  // Waits for a result, Close, Expire or the end of `ctx`, whichever comes first.
  Ended Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.Wait(cv_, lock, [this] { return EndedLocked(); });
    return EndedAsLocked().value_or(Ended::kContext);
  }

  // The result after Wait returned kResult.
  R Take() {
    std::lock_guard lock(mu_);
    return std::move(*value_);
  }
  std::string Reason() const {
    std::lock_guard lock(mu_);
    return reason_;
  }
  const void* SentOn() const { return sent_on_; }

 private:
  bool EndedLocked() const { return value_.has_value() || closed_ || expired_; }
  std::optional<Ended> EndedAsLocked() const {
    if (value_) return Ended::kResult;
    if (closed_) return Ended::kClosed;
    if (expired_) return Ended::kContext;
    return std::nullopt;
  }
  void Notify(std::function<void(Ended)> done, Ended how) {
    cv_.notify_all();
    if (done) done(how);
  }

  const void* const sent_on_;
  const LinkCounters* const counters_;  // null: not counted
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;  // guards value_, closed_, expired_, reason_, on_end_
  std::condition_variable_any cv_;
  std::optional<R> value_;
  bool closed_ = false;
  bool expired_ = false;
  std::string reason_;
  std::function<void(Ended)> on_end_;
};

// The waiting requests of one stream kind of one service, by request id.
template <typename R>
class PendingTable {
 public:
  // `counters`: those of the table's stream kind, or null for a table that is not counted.
  explicit PendingTable(const LinkCounters* counters = nullptr) : counters_(counters) {}

  // A fresh reply stored under `request_id`, replacing any stored there. `sent_on` names the
  // stream the request is about to be sent on (see CloseSentOn).
  std::shared_ptr<Reply<R>> Add(const std::string& request_id, const void* sent_on = nullptr) {
    auto reply = std::make_shared<Reply<R>>(sent_on, counters_);
    std::lock_guard lock(lock_);
    request_[request_id] = reply;
    return reply;
  }

  // Hands `result` to the reply stored under its request id. The lock is released before the
  // hand-over, which never waits: a result for an id nobody waits on, or for a reply that
  // already ended, is dropped (and counted as unmatched).
  void Result(R result) {
    std::shared_ptr<Reply<R>> reply;
    {
      std::lock_guard lock(lock_);
      auto it = request_.find(result.request());
      if (it != request_.end()) reply = it->second;
    }
    if (reply && reply->Offer(std::move(result))) return;
    if (counters_) counters_->unmatched->Inc();
  }

  void Delete(const std::string& request_id) {
    std::lock_guard lock(lock_);
    request_.erase(request_id);
  }

  // Wakes every request that went out on stream `sent_on` and still waits: that stream has
  // ended, so no answer can come. The entries stay until their callers Delete them.
  void CloseSentOn(const void* sent_on, const std::string& reason) {
    std::vector<std::shared_ptr<Reply<R>>> closing;
    {
      std::lock_guard lock(lock_);
      for (const auto& [id, reply] : request_) {
        if (reply->SentOn() == sent_on) closing.push_back(reply);
      }
    }
    for (auto& reply : closing) reply->Close(reason);
  }

  size_t Size() const {
    std::lock_guard lock(lock_);
    return request_.size();
  }

 private:
  const LinkCounters* const counters_;
  // Only exclusive use is ever needed: every operation changes or looks up one entry.
  mutable std::mutex lock_;  // guards request_
  std::unordered_map<std::string, std::shared_ptr<Reply<R>>> request_;
};

using SchemaRequest = PendingTable<driver::SchemaResult>;
using StartRequest = PendingTable<driver::StartResult>;
using RunRequest = PendingTable<driver::RunResult>;
using WriteTagRequest = PendingTable<driver::RunResult>;
using BatchRunRequest = PendingTable<driver::BatchRunResult>;
using DebugRequest = PendingTable<driver::Debug>;

// The table of stream kind K.
template <StreamKind K>
using PendingTableOf = PendingTable<InOf<K>>;

}  // namespace model
