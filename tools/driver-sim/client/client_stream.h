// The reactor of one client stream and its write side (Link): answers queued from any thread are
// written one at a time; the link outlives the reactor so that late answers are simply dropped.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>

#include "driver/driver.grpc.pb.h"
#include "driverlink/driver_client.h"

namespace driverlink {
namespace detail {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Answer(std::string request_id, std::string message) = 0;
  virtual void CloseSend() = 0;
  virtual void Cancel() = 0;
};

// What the owner of the streams hears from them.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  virtual void StreamReady(Stream stream, bool accepted) = 0;
  virtual void StreamEnded(Stream stream, const grpc::Status& status) = 0;
};

class StreamBase {
 public:
  virtual ~StreamBase() = default;
  virtual void Start(driver::DriverService::Stub* stub, const Metadata& metadata) = 0;
  virtual Sink& sink() = 0;
  // Reading stops after the message being read; resuming starts the next read.
  virtual void PauseReading() = 0;
  virtual void ResumeReading() = 0;
};

inline void SetPayload(driver::Debug& answer, std::string message) {
  answer.set_data(std::move(message));
}
template <typename Res>
void SetPayload(Res& answer, std::string message) {
  answer.set_message(std::move(message));
}

Request ToRequest(Stream stream, const driver::SchemaRequest& in);
Request ToRequest(Stream stream, const driver::StartRequest& in);
Request ToRequest(Stream stream, const driver::RunRequest& in);
Request ToRequest(Stream stream, const driver::BatchRunRequest& in);
Request ToRequest(Stream stream, const driver::Debug& in);

template <typename Res, typename Req>
class Link final : public Sink {
 public:
  // `in` is the reactor's receive buffer, for the read that resuming starts.
  Link(grpc::ClientBidiReactor<Res, Req>* reactor, grpc::ClientContext* context, Req* in)
      : reactor_(reactor), context_(context), in_(in) {}

  void Answer(std::string request_id, std::string message) override {
    Res answer;
    answer.set_request(std::move(request_id));
    SetPayload(answer, std::move(message));
    std::lock_guard lock(mu_);
    if (closed_ || half_close_) return;
    queue_.push_back(std::move(answer));
    if (!writing_) StartFront();
  }
  void CloseSend() override {
    std::lock_guard lock(mu_);
    if (closed_ || half_close_) return;
    half_close_ = true;
    if (!writing_) reactor_->StartWritesDone();
  }
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      context_->TryCancel();
      paused_ = false;
      if (!parked_) return;
      parked_ = false;
    }
    // A parked stream has no read outstanding: one more read sees the end, so the call can end.
    // While parked the call is held open, so the reactor is still there.
    reactor_->StartRead(in_);
  }
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
      if (!parked_) return;
      parked_ = false;
    }
    reactor_->StartRead(in_);  // outside the lock: the read may complete on this thread
  }
  // After a message was handled: true when the next read is to start now, false when the
  // stream is paused (it is parked until Resume or Cancel).
  bool ContinueReading() {
    std::lock_guard lock(mu_);
    if (!paused_) return true;
    parked_ = true;
    return false;
  }
  void WriteDone(bool ok) {
    std::lock_guard lock(mu_);
    writing_ = false;
    queue_.pop_front();
    if (!ok || closed_) {
      queue_.clear();
      return;
    }
    if (!queue_.empty()) {
      StartFront();
    } else if (half_close_) {
      reactor_->StartWritesDone();
    }
  }
  // The stream's reading side ended: from here on the reactor is not touched.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  // While more answers wait behind this one, gRPC may send them together.
  void StartFront() {
    writing_ = true;
    grpc::WriteOptions options;
    if (queue_.size() > 1) options.set_buffer_hint();
    reactor_->StartWrite(&queue_.front(), options);
  }

  std::mutex mu_;  // guards everything below; held while starting an operation
  grpc::ClientBidiReactor<Res, Req>* const reactor_;
  grpc::ClientContext* const context_;
  Req* const in_;
  std::deque<Res> queue_;  // the front is being written while writing_
  bool writing_ = false;
  bool half_close_ = false;  // WritesDone wanted (started once the queue drained)
  bool closed_ = false;
  bool paused_ = false;  // no read after the current one
  bool parked_ = false;  // paused with no read outstanding
};

template <typename Res, typename Req>
class ClientStream final : public StreamBase, public grpc::ClientBidiReactor<Res, Req> {
 public:
  using StartFn = void (driver::DriverService::Stub::async_interface::*)(
      grpc::ClientContext*, grpc::ClientBidiReactor<Res, Req>*);

  ClientStream(Stream stream, StartFn start, StreamOwner* owner, const Handler* handler)
      : stream_(stream),
        start_(start),
        owner_(owner),
        handler_(handler),
        link_(std::make_shared<Link<Res, Req>>(this, &context_, &in_)) {}

  void Start(driver::DriverService::Stub* stub, const Metadata& metadata) override {
    for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
    (stub->async()->*start_)(&context_, this);
    // Answers are written from outside the reactions: hold the call open until reading ends.
    this->AddHold();
    this->StartRead(&in_);
    this->StartCall();
  }
  Sink& sink() override { return *link_; }

  void OnReadInitialMetadataDone(bool ok) override { owner_->StreamReady(stream_, ok); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      link_->Close();
      this->RemoveHold();
      return;
    }
    if (*handler_) (*handler_)(ToRequest(stream_, in_), Reply(link_, in_.request()));
    in_.Clear();
    if (link_->ContinueReading()) this->StartRead(&in_);
  }
  void PauseReading() override { link_->Pause(); }
  void ResumeReading() override { link_->Resume(); }
  void OnWriteDone(bool ok) override { link_->WriteDone(ok); }
  void OnDone(const grpc::Status& status) override { owner_->StreamEnded(stream_, status); }

 private:
  const Stream stream_;
  const StartFn start_;
  StreamOwner* const owner_;
  const Handler* const handler_;
  grpc::ClientContext context_;
  std::shared_ptr<Link<Res, Req>> link_;
  Req in_;
};

}  // namespace detail
}  // namespace driverlink
