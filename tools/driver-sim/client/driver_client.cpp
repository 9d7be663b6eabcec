// DriverClient: streams, readiness and end tracking, unary calls.
#include "driverlink/driver_client.h"

#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>

#include "client_stream.h"

namespace driverlink {

using Stub = driver::DriverService::Stub;
using Async = Stub::async_interface;

// The names are indexed by the enum's value, so their order must follow the declaration order of
// Stream; a new stream needs its name at the same position. The index is not range-checked.
const char* StreamName(Stream stream) {
  static constexpr const char* kNames[] = {"schema",   "start",    "run",
                                           "writeTag", "batchRun", "debug"};
  return kNames[static_cast<int>(stream)];
}

std::optional<Stream> ParseStream(std::string_view name) {
  for (Stream s : kAllStreams) {
    std::string_view known = StreamName(s);
    // Only names of equal length are compared, so a prefix such as "write" cannot match
    // "writeTag", and indexing name[i] below stays in range.
    if (known.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < known.size() && same; ++i) {
      // tolower is defined only for unsigned char values and EOF, so a plain char that is
      // negative, as in non-ASCII input, has to be cast first.
      same = std::tolower(static_cast<unsigned char>(known[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return s;
  }
  return std::nullopt;
}

const char* ReportName(DriverClient::Report kind) {
  switch (kind) {
    case DriverClient::Report::kEvent:
      return "Event";
    case DriverClient::Report::kCommandLog:
      return "CommandLog";
    case DriverClient::Report::kUpdateTableData:
      return "UpdateTableData";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

// The reply shares ownership of the sink, which lets a handler keep a copy and answer after it has
// returned.
Reply::Reply(std::shared_ptr<detail::Sink> sink, std::string request_id)
    : sink_(std::move(sink)), request_id_(std::move(request_id)) {}
void Reply::Send(std::string message) const { sink_->Answer(request_id_, std::move(message)); }
void Reply::SendAs(std::string request_id, std::string message) const {
  sink_->Answer(std::move(request_id), std::move(message));
}
void Reply::CloseStream() const { sink_->CloseSend(); }
void Reply::CancelStream() const { sink_->Cancel(); }

namespace detail {

// These overloads fill Request by position: stream, request id, table id, record ids, serial
// number, payload. Reordering the fields of Request would silently move values, because most of
// them are strings.
Request ToRequest(Stream stream, const driver::SchemaRequest& in) {
  return Request{stream, in.request(), "", {}, "", ""};
}
Request ToRequest(Stream stream, const driver::StartRequest& in) {
  return Request{stream, in.request(), "", {}, "", in.config()};
}
Request ToRequest(Stream stream, const driver::RunRequest& in) {
  // The single id is wrapped in a one-element list, even when it is empty, so handlers can treat
  // run, writeTag and batchRun alike.
  return Request{stream, in.request(), in.tableid(), {in.id()}, in.serialno(), in.command()};
}
Request ToRequest(Stream stream, const driver::BatchRunRequest& in) {
  return Request{stream,
                 in.request(),
                 in.tableid(),
                 {in.id().begin(), in.id().end()},
                 in.serialno(),
                 in.command()};
}
Request ToRequest(Stream stream, const driver::Debug& in) {
  return Request{stream, in.request(), "", {}, "", in.data()};
}

}  // namespace detail

struct DriverClient::Impl final : detail::StreamOwner {
  Impl(std::shared_ptr<grpc::Channel> ch, Identity id, ClientOptions opts)
      : channel(std::move(ch)), stub(driver::DriverService::NewStub(channel)),
        identity(std::move(id)), options(std::move(opts)) {}

  std::unique_ptr<detail::StreamBase> Make(Stream s) {
    // The streams report back through this base: StreamReady and StreamEnded below are what they
    // call, on gRPC's threads.
    auto* owner = static_cast<detail::StreamOwner*>(this);
    // The streams get a pointer into options rather than a copy of the handler. It stays valid
    // because options is const and is declared before streams, so it is destroyed after them.
    const Handler* handler = &options.handler;
    using namespace detail;
    switch (s) {
      case Stream::kSchema:
        // The first template argument is the message the driver writes, the second the one it
        // reads. WriteTag reuses the run messages, and debug uses one type both ways.
        return std::make_unique<ClientStream<driver::SchemaResult, driver::SchemaRequest>>(
            s, &Async::SchemaStream, owner, handler);
      case Stream::kStart:
        return std::make_unique<ClientStream<driver::StartResult, driver::StartRequest>>(
            s, &Async::StartStream, owner, handler);
      case Stream::kRun:
        return std::make_unique<ClientStream<driver::RunResult, driver::RunRequest>>(
            s, &Async::RunStream, owner, handler);
      case Stream::kWriteTag:
        return std::make_unique<ClientStream<driver::RunResult, driver::RunRequest>>(
            s, &Async::WriteTagStream, owner, handler);
      case Stream::kBatchRun:
        return std::make_unique<ClientStream<driver::BatchRunResult, driver::BatchRunRequest>>(
            s, &Async::BatchRunStream, owner, handler);
      case Stream::kDebug:
        return std::make_unique<ClientStream<driver::Debug, driver::Debug>>(
            s, &Async::DebugStream, owner, handler);
    }
    return nullptr;
  }

  void StreamReady(Stream s, bool accepted) override {
    bool all = false;
    {
      std::lock_guard lock(mu);
      // A refused stream is not counted, so ready_count stays below opened and on_ready does not
      // run.
      if (!accepted) return;
      ready[static_cast<int>(s)] = true;
      // opened is read here without having been written under the mutex, which works because Start
      // sets it before any stream is started.
      all = ++ready_count == opened;
    }
    cv.notify_all();
    // Called after the mutex is released, so the callback may use methods that lock it, such as
    // EndStatus. Only the stream that completes the count gets here with all set: with six
    // streams, the sixth acceptance.
    if (all && options.on_ready) options.on_ready();
  }

  void StreamEnded(Stream s, const grpc::Status& status) override {
    // The callback runs before the end is counted, so once Stop or WaitEnded sees all ends, every
    // on_end call has returned. It also means on_end must not call Stop, which would wait for the
    // very end being reported.
    if (options.on_end) options.on_end(s, status);
    std::lock_guard lock(mu);
    ended[static_cast<int>(s)] = status;
    ++ended_count;
    cv.notify_all();  // under the lock: the waiter may destroy the stream right after
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Stub> stub;
  const Identity identity;
  const ClientOptions options;
  // Indexed by the Stream value; slots of streams that were not requested stay null, which is why
  // the methods below test the pointer.
  std::unique_ptr<detail::StreamBase> streams[6];
  bool started = false;
  size_t opened = 0;

  mutable std::mutex mu;  // guards the members below
  std::condition_variable cv;
  bool ready[6] = {};
  size_t ready_count = 0;
  std::optional<grpc::Status> ended[6];
  size_t ended_count = 0;
};

DriverClient::DriverClient(std::shared_ptr<grpc::Channel> channel, Identity identity,
                           ClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(channel), std::move(identity), std::move(options))) {}

// Stop has to finish before impl_ goes away, as stream callbacks use its mutex, condition variable
// and options.
DriverClient::~DriverClient() { Stop(); }

const Identity& DriverClient::identity() const { return impl_->identity; }

void DriverClient::Start() {
  if (impl_->started) return;
  // Never reset, so a stopped client cannot be started again; reconnecting takes a new
  // DriverClient.
  impl_->started = true;
  // Metadata that is set replaces the identity's entirely, even if it is an empty list.
  Metadata md = impl_->options.metadata.value_or(IdentityMetadata(impl_->identity));
  impl_->opened = impl_->options.streams.size();
  // All streams are created before the first one starts, because callbacks can arrive as soon as a
  // stream runs and may reach for another stream through CloseStream or CancelStream. Starting
  // them in this loop would let callbacks read the array while it is being filled.
  for (Stream s : impl_->options.streams) impl_->streams[static_cast<int>(s)] = impl_->Make(s);
  for (Stream s : impl_->options.streams) {
    impl_->streams[static_cast<int>(s)]->Start(impl_->stub.get(), md);
  }
}

bool DriverClient::WaitReady(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] {
    // Any ended stream also wakes the wait, so a refusal is noticed without sitting out the bound.
    // With six streams, five accepted and one ended, the wait succeeds but the count test after it
    // gives false. If all six were accepted and one ended later, the result is still true, since
    // ready_count never goes down.
    return impl_->ready_count == impl_->opened || impl_->ended_count > 0;
  }) && impl_->ready_count == impl_->opened;
}

bool DriverClient::WaitEnded(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->ended_count == impl_->opened; });
}

std::optional<grpc::Status> DriverClient::EndStatus(Stream stream) const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended[static_cast<int>(stream)];
}

void DriverClient::Stop() {
  if (!impl_->started) return;
  // Every stream is cancelled before waiting for any, so they wind down together. The wait has no
  // time limit and depends on each started stream reporting its end, so Stop must not be called
  // from a handler or stream callback. Calling it again returns at once when all ends are already
  // counted.
  for (auto& s : impl_->streams) {
    if (s) s->sink().Cancel();
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->ended_count == impl_->opened; });
}

void DriverClient::CloseStream(Stream stream) {
  if (auto& s = impl_->streams[static_cast<int>(stream)]) s->sink().CloseSend();
}

void DriverClient::CancelStream(Stream stream) {
  if (auto& s = impl_->streams[static_cast<int>(stream)]) s->sink().Cancel();
}

void DriverClient::PauseReading(Stream stream) {
  if (auto& s = impl_->streams[static_cast<int>(stream)]) s->PauseReading();
}

void DriverClient::ResumeReading(Stream stream) {
  if (auto& s = impl_->streams[static_cast<int>(stream)]) s->ResumeReading();
}

namespace {

// Holds what an asynchronous call needs until its callback: gRPC keeps pointers to the context,
// request and response, so they cannot live on the caller's stack.
template <typename Req, typename Res>
struct UnaryCall {
  grpc::ClientContext context;
  Req request;
  Res response;
};

}  // namespace

void DriverClient::HealthCheckAsync(std::chrono::milliseconds timeout, HealthDone done) {
  auto* call = new UnaryCall<driver::HealthCheckRequest, driver::HealthCheckResponse>();
  // A gRPC deadline is a point in time, not a duration, so the timeout starts counting here,
  // before the call is issued.
  call->context.set_deadline(std::chrono::system_clock::now() + timeout);
  call->request.set_service(impl_->identity.service_id);
  impl_->stub->async()->HealthCheck(&call->context, &call->request, &call->response,
                                    [call, done = std::move(done)](grpc::Status status) {
                                      // The response belongs to call and is deleted right after
                                      // done returns, so done must copy whatever it wants to keep.
                                      done(status, call->response);
                                      delete call;
                                    });
}

void DriverClient::ReportAsync(Report kind, std::string project, std::string data,
                               std::chrono::milliseconds timeout, ResponseDone done) {
  auto* call = new UnaryCall<driver::Request, driver::Response>();
  call->context.set_deadline(std::chrono::system_clock::now() + timeout);
  call->request.set_project(std::move(project));
  call->request.set_data(std::move(data));
  auto finish = [call, done = std::move(done)](grpc::Status status) {
    done(status, call->response);
    delete call;
  };
  auto* async = impl_->stub->async();
  using Method = void (Async::*)(grpc::ClientContext*, const driver::Request*, driver::Response*,
                                 std::function<void(grpc::Status)>);
  // The generated methods are overloaded, with a callback form and a reactor form; converting to
  // Method picks the callback form. Any kind other than the first two goes to UpdateTableData, so
  // a new Report value needs its own branch here.
  Method method = kind == Report::kEvent        ? Method(&Async::Event)
                  : kind == Report::kCommandLog ? Method(&Async::CommandLog)
                                                : Method(&Async::UpdateTableData);
  (async->*method)(&call->context, &call->request, &call->response, std::move(finish));
}

grpc::Status DriverClient::HealthCheck(driver::HealthCheckResponse* out,
                                       std::chrono::milliseconds timeout) {
  std::promise<grpc::Status> result;
  // Capturing locals by reference works because this function blocks on the future until the
  // callback has set the result. Calling it from a gRPC callback would hold up that thread for as
  // long as the call takes.
  HealthCheckAsync(timeout, [&](const grpc::Status& status, const auto& response) {
    // Copied before set_value, so the caller finds out filled once the function returns. This
    // happens for failed calls too, so check the status before using it.
    if (out) *out = response;
    result.set_value(status);
  });
  return result.get_future().get();
}

grpc::Status DriverClient::Send(Report kind, std::string project, std::string data,
                                driver::Response* out, std::chrono::milliseconds timeout) {
  std::promise<grpc::Status> result;
  ReportAsync(kind, std::move(project), std::move(data), timeout,
              [&](const grpc::Status& status, const auto& response) {
                if (out) *out = response;
                result.set_value(status);
              });
  return result.get_future().get();
}

}  // namespace driverlink
