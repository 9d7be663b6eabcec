// StreamSender: the sending side of one driver stream served by a callback reactor. Messages
// queued from any task are written one at a time in queue order; Send never waits for a write
// and never blocks the stream's reader. The bytes waiting in the queue are bounded: a driver that
// stops reading makes further sends fail at once instead of holding every request.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include <grpcpp/support/server_callback.h>

#include "errors/error.h"
#include "internal/model/service.h"

namespace provider {

// Text of a send on a stream that can no longer send.
inline constexpr char kStreamClosedText[] = "driver stream closed";
// Start of the text of a send refused because the queue holds its bound.
inline constexpr char kQueueFullText[] = "driver stream send queue full";
// Start of the text of a send refused because the message is larger than the stream may send.
inline constexpr char kMessageTooLargeText[] = "driver request larger than the stream's limit";

template <typename In, typename Out>
class StreamSender final : public model::StreamServer<Out> {
 public:
  using Reactor = grpc::ServerBidiReactor<In, Out>;
  // At most `max_queued_bytes` of messages wait in the queue, the one being written included;
  // a message on its own always fits an empty queue. A message larger than `max_message_bytes`
  // (the server's send limit) is refused: the transport would end the whole stream on it.
  StreamSender(Reactor* reactor, size_t max_queued_bytes, size_t max_message_bytes)
      : reactor_(reactor),
        max_queued_bytes_(max_queued_bytes),
        max_message_bytes_(max_message_bytes) {}

  errors::Status Send(Out message) override {
    const size_t bytes = message.ByteSizeLong();
    if (bytes > max_message_bytes_) {
      return errors::Fail(errors::Error::New(fmt::format(
          "{}: {} bytes, the limit is {} bytes", kMessageTooLargeText, bytes, max_message_bytes_)));
    }
    std::lock_guard lock(mu_);
    if (!accepting_) return errors::Fail(errors::Error::New(kStreamClosedText));
    if (!queue_.empty() && queued_bytes_ + bytes > max_queued_bytes_) {
      return errors::Fail(errors::Error::New(
          fmt::format("{}: {} bytes wait to be written, {} more would pass the limit of {}",
                      kQueueFullText, queued_bytes_, bytes, max_queued_bytes_)));
    }
    queue_.push_back(Queued{std::move(message), bytes});
    queued_bytes_ += bytes;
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
    PopFront();
    if (!ok) {  // the call is broken: the reader will see it end too
      accepting_ = false;
      Clear();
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
    DropWaiting();
  }

  void End(const std::string& why) override {
    Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, why));
  }

  // Closes and finishes the call with `status`, after the write in progress if there is one.
  // The reactor may be gone as soon as this returns.
  void Finish(grpc::Status status) {
    std::lock_guard lock(mu_);
    accepting_ = false;
    if (finished_) return;
    finished_ = true;
    DropWaiting();
    if (writing_) {
      finish_ = std::move(status);
      return;
    }
    reactor_->Finish(status);
  }

 private:
  // Requires mu_ and a non-empty queue. While more messages wait behind this one, gRPC may
  // hold it back and send it together with them: the last one queued flushes them all.
  void StartFront() {
    writing_ = true;
    grpc::WriteOptions options;
    if (queue_.size() > 1) options.set_buffer_hint();
    reactor_->StartWrite(&queue_.front().message, options);
  }

  // The queue operations below require mu_ and keep queued_bytes_ in step with the queue.
  void PopFront() {
    queued_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
  }
  void Clear() {
    queue_.clear();
    queued_bytes_ = 0;
  }
  // Drops the messages not yet being written.
  void DropWaiting() {
    if (!writing_) return Clear();
    while (queue_.size() > 1) {
      queued_bytes_ -= queue_.back().bytes;
      queue_.pop_back();
    }
  }

  struct Queued {
    Out message;
    size_t bytes;  // its encoded size
  };

  std::mutex mu_;           // guards every member below; held while starting a write or the finish
  Reactor* const reactor_;  // valid until the call finished (OnDone follows Finish)
  const size_t max_queued_bytes_;
  const size_t max_message_bytes_;
  std::deque<Queued> queue_;  // the front is being written while writing_
  size_t queued_bytes_ = 0;   // the encoded sizes of everything in queue_
  bool opened_ = false;
  bool writing_ = false;
  bool accepting_ = true;
  bool finished_ = false;
  std::optional<grpc::Status> finish_;  // a finish waiting for the write in progress
};

}  // namespace provider
