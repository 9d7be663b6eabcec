// StreamSender: the sending side of one driver stream served by a callback reactor. Messages
// queued from any task are written one at a time in queue order; Send never waits for a write
// and never blocks the stream's reader.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include <grpcpp/support/server_callback.h>

#include "errors/error.h"
#include "internal/model/service.h"

namespace provider {

// Text of a send on a stream that can no longer send.
inline constexpr char kStreamClosedText[] = "driver stream closed";

template <typename In, typename Out>
class StreamSender final : public model::StreamServer<Out> {
 public:
  using Reactor = grpc::ServerBidiReactor<In, Out>;
  explicit StreamSender(Reactor* reactor) : reactor_(reactor) {}

  errors::Status Send(Out message) override {
    std::lock_guard lock(mu_);
    if (!accepting_) return errors::Fail(errors::Error::New(kStreamClosedText));
    queue_.push_back(std::move(message));
    if (opened_ && !writing_) StartFront();
    return {};
  }

  // Sends the initial metadata (telling the driver that the stream was accepted) and starts the
  // writes queued meanwhile. Called once, after the stream was registered.
  void Open() {
    std::lock_guard lock(mu_);
    if (!accepting_) return;
    reactor_->StartSendInitialMetadata();
    opened_ = true;
    if (!queue_.empty()) StartFront();
  }

  // From the reactor's OnWriteDone: writes the next queued message, or finishes the call when a
  // finish waited for this write.
  void WriteDone(bool ok) {
    std::lock_guard lock(mu_);
    writing_ = false;
    queue_.pop_front();
    if (!ok) {  // the call is broken: the reader will see it end too
      accepting_ = false;
      queue_.clear();
    }
    if (finish_) {
      reactor_->Finish(*finish_);
      finish_.reset();
      return;
    }
    if (accepting_ && !queue_.empty()) StartFront();
  }

  // Stops accepting sends; queued messages not yet being written are dropped.
  void Close() {
    std::lock_guard lock(mu_);
    accepting_ = false;
    if (writing_) {
      queue_.erase(queue_.begin() + 1, queue_.end());
    } else {
      queue_.clear();
    }
  }

  // Closes and finishes the call with `status`, after the write in progress if there is one.
  // The reactor may be gone as soon as this returns.
  void Finish(grpc::Status status) {
    std::lock_guard lock(mu_);
    accepting_ = false;
    if (finished_) return;
    finished_ = true;
    if (writing_) {
      queue_.erase(queue_.begin() + 1, queue_.end());
      finish_ = std::move(status);
      return;
    }
    queue_.clear();
    reactor_->Finish(status);
  }

 private:
  // Requires mu_ and a non-empty queue. While more messages wait behind this one, gRPC may
  // hold it back and send it together with them: the last one queued flushes them all.
  void StartFront() {
    writing_ = true;
    grpc::WriteOptions options;
    if (queue_.size() > 1) options.set_buffer_hint();
    reactor_->StartWrite(&queue_.front(), options);
  }

  std::mutex mu_;  // guards every member below; held while starting a write or the finish
  Reactor* const reactor_;  // valid until the call finished (OnDone follows Finish)
  std::deque<Out> queue_;   // the front is being written while writing_
  bool opened_ = false;
  bool writing_ = false;
  bool accepting_ = true;
  bool finished_ = false;
  std::optional<grpc::Status> finish_;  // a finish waiting for the write in progress
};

}  // namespace provider
