// DriverStream: the handler of one driver stream of kind K, a callback reactor. It decodes the
// driver's identity, registers the stream (or ends it with RESOURCE_EXHAUSTED when the registry
// holds as many services as it may), hands every result received to the pending table of its
// kind and, when the stream ends, removes the driver's service from the registry if this stream
// is still the one registered, and wakes the requests still waiting for an answer from it.
#pragma once

#include <functional>
#include <memory>

#include <grpcpp/support/server_callback.h>

#include "internal/bll/driver_link.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/stream_sender.h"
#include "logger/logger.h"
#include "service/grpc/middleware/call_metrics.h"

namespace provider {

// Extra steps a stream kind may add (the start stream does). All optional.
struct StreamHooks {
  // Decides whether the stream is accepted before it is registered. Called on a gRPC thread,
  // so it must not block: it hands the decision to another thread, which calls `decide` exactly
  // once, with OK to register the stream or with the status that refuses it.
  std::function<void(const entity::MetaData&, std::function<void(grpc::Status)> decide)> admit;
  // After the stream was registered, on the thread that registered it.
  std::function<void()> registered;
  // After the end step removed the service, before the call finishes.
  std::function<void()> ended;
};

template <model::StreamKind K>
class DriverStream final : public grpc::ServerBidiReactor<model::InOf<K>, model::OutOf<K>> {
  using In = model::InOf<K>;
  using Out = model::OutOf<K>;
  static constexpr const char* kName = model::StreamTypes<K>::kName;

 public:
  // Runs on a gRPC thread and must not block. `link` is kept alive until the stream ends.
  DriverStream(grpc::CallbackServerContext* context, std::shared_ptr<bll::DriverLink> link,
               StreamHooks hooks = {})
      : context_(context), link_(std::move(link)), hooks_(std::move(hooks)) {
    auto meta = metadata::FromIncoming(context->client_metadata());
    if (!meta) {  // refused: nothing is registered
      FinishRefused(meta.error());
      return;
    }
    meta_ = std::move(*meta);
    logger::Debugf("{} stream连接信息: {}", kName, meta_);
    if (!hooks_.admit) {
      Register();
      return;
    }
    // Until decided, no operation is started, so the reactor stays alive for the decision.
    hooks_.admit(meta_, [this](grpc::Status decision) {
      if (!decision.ok()) {
        FinishRefused(decision);  // refused: nothing is registered
        return;
      }
      Register();
    });
  }

 private:
  void Register() {
    sender_ = std::make_shared<StreamSender<In, Out>>(
        this, static_cast<size_t>(link_->Settings().StreamQueueBytes),
        static_cast<size_t>(link_->Settings().MaxMessageBytes));
    auto service = link_->Service().template AddStreamServer<K>(meta_, sender_);
    if (!service) {  // the registry is full and this service is not in it
      logger::Warnf("{} stream of {} refused: {}", kName, meta_.ServiceId, service.error().Text());
      code_ = grpc::StatusCode::RESOURCE_EXHAUSTED;
      sender_->Finish(grpc::Status(code_, service.error().Text()));
      return;
    }
    service_ = std::move(*service);
    table_ = &service_->template GetRequest<K>();
    sender_->Open();
    auto registered = hooks_.registered;  // `this` may be gone once the read is started
    this->StartRead(&in_);
    if (registered) registered();
  }

 public:
  void OnReadDone(bool ok) override {
    if (!ok) {
      End();
      return;
    }
    // Results go to the Service this stream registered with, even if the registry entry has
    // since been replaced or removed.
    table_->Result(std::move(in_));
    in_.Clear();
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    auto sender = sender_;  // outlives a finish started from here
    sender->WriteDone(ok);
  }

  void OnDone() override {
    grpcmw::CountCall(model::StreamTypes<K>::kMethod, code_);
    delete this;
  }

 private:
  // The driver closed its sending side (the call ends without error) or the call failed.
  void End() {
    logger::Debugf("清空{} {} 缓存流", kName, meta_.ServiceId);
    // Only while this stream is the one registered: after a reconnect replaced it, its end
    // must not remove the driver's new registration.
    link_->Service().template DeleteServiceIfCurrent<K>(meta_.ServiceId, sender_.get());
    // No send gets through from here on, so every request that went out on this stream is
    // either failed by its send or woken now.
    auto sender = sender_;  // outlives the finish, after which `this` may be deleted
    sender->Close();
    table_->CloseSentOn(sender.get(), model::kStreamGoneText);
    if (hooks_.ended) hooks_.ended();
    grpc::Status status = context_->IsCancelled()
                              ? grpc::Status(grpc::StatusCode::CANCELLED, "context canceled")
                              : grpc::Status::OK;
    code_ = status.error_code();
    sender->Finish(status);
  }

  void FinishRefused(const grpc::Status& status) {
    code_ = status.error_code();
    this->Finish(status);
  }

  grpc::CallbackServerContext* const context_;
  const std::shared_ptr<bll::DriverLink> link_;
  const StreamHooks hooks_;
  entity::MetaData meta_;
  std::shared_ptr<StreamSender<In, Out>> sender_;
  std::shared_ptr<model::Service> service_;
  model::PendingTableOf<K>* table_ = nullptr;  // owned by service_
  In in_;  // the message being received
  // The status the stream finished with, counted when the call is done.
  grpc::StatusCode code_ = grpc::StatusCode::CANCELLED;
};

}  // namespace provider
