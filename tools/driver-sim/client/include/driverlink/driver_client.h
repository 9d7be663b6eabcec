// DriverClient: one driver process's side of the driver link. It opens the streams with the
// identity metadata, hands every request the service sends to a handler that answers it (now or
// later, from any thread) through a Reply, and makes the unary calls (HealthCheck, Event,
// CommandLog, UpdateTableData). No thread per stream: everything runs on gRPC's callbacks.
//
//   driverlink::ClientOptions options;
//   options.handler = [](const driverlink::Request& req, const driverlink::Reply& reply) {
//     reply.Send(R"({"code":200,"result":"ok"})");
//   };
//   driverlink::Identity identity{"project", "modbus", "Modbus 驱动", "svc-1"};
//   driverlink::DriverClient client(channel, identity, options);
//   client.Start();
//   client.WaitReady(std::chrono::seconds(5));
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "driver/driver.pb.h"
#include "driverlink/identity.h"

namespace driverlink {

enum class Stream { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug };
inline constexpr std::array<Stream, 6> kAllStreams = {Stream::kSchema,   Stream::kStart,
                                                      Stream::kRun,      Stream::kWriteTag,
                                                      Stream::kBatchRun, Stream::kDebug};

// "schema", "start", "run", "writeTag", "batchRun", "debug".
const char* StreamName(Stream stream);
// The stream of a name as StreamName gives it, in any case.
std::optional<Stream> ParseStream(std::string_view name);

// A request received from the service.
struct Request {
  Stream stream = Stream::kRun;
  std::string request;           // the request id, to be copied into the answer
  std::string table_id;          // run, writeTag, batchRun
  std::vector<std::string> ids;  // run, writeTag: one record id; batchRun: all of them
  std::string serial_no;         // run, writeTag, batchRun
  std::string payload;           // start: config; run, writeTag, batchRun: command; debug: data
};

namespace detail {
class Sink;
}

// Answers one request. Copyable, usable from any thread, also after the stream ended (then it
// does nothing).
class Reply {
 public:
  Reply(std::shared_ptr<detail::Sink> sink, std::string request_id);
  const std::string& RequestId() const { return request_id_; }
  // Sends the result document `message` under the request's id.
  void Send(std::string message) const;
  // Sends it under another request id (to test unknown or repeated ids).
  void SendAs(std::string request_id, std::string message) const;
  // Closes the driver's sending side of the stream, after the answers already queued.
  void CloseStream() const;
  // Abandons the stream at once.
  void CancelStream() const;

 private:
  std::shared_ptr<detail::Sink> sink_;
  std::string request_id_;
};

// Runs on a gRPC thread for every request received: it must not block (hand slow work to
// another thread and answer from there) and must not stop the client.
using Handler = std::function<void(const Request&, const Reply&)>;

struct ClientOptions {
  std::vector<Stream> streams{kAllStreams.begin(), kAllStreams.end()};
  Handler handler;  // without one, requests are never answered
  // Sent instead of the identity's metadata when set (to test refused identities).
  std::optional<Metadata> metadata;
  std::function<void()> on_ready;                           // every stream was accepted
  std::function<void(Stream, const grpc::Status&)> on_end;  // a stream ended
};

class DriverClient {
 public:
  DriverClient(std::shared_ptr<grpc::Channel> channel, Identity identity, ClientOptions options);
  // Stops the client.
  ~DriverClient();
  DriverClient(const DriverClient&) = delete;
  DriverClient& operator=(const DriverClient&) = delete;

  const Identity& identity() const;

  // Opens the streams; once.
  void Start();
  // True once the service accepted every stream (it answered with its initial metadata).
  bool WaitReady(std::chrono::milliseconds bound);
  // True once every stream has ended.
  bool WaitEnded(std::chrono::milliseconds bound);
  // The status a stream ended with, or nullopt while it is open or was not opened.
  std::optional<grpc::Status> EndStatus(Stream stream) const;
  // Cancels the open streams and waits until they ended.
  void Stop();

  // Driver-side actions on one stream: close the sending side, or abandon it.
  void CloseStream(Stream stream);
  void CancelStream(Stream stream);
  // A driver that stops reading: after the request being read, the stream takes no more until
  // ResumeReading, so the service's sends back up. Cancelling or stopping resumes it, so that
  // the stream can end; its end is reported once it is read.
  void PauseReading(Stream stream);
  void ResumeReading(Stream stream);

  // Unary calls; `done` runs on a gRPC thread. HealthCheck names this client's service id.
  using HealthDone = std::function<void(const grpc::Status&, const driver::HealthCheckResponse&)>;
  using ResponseDone = std::function<void(const grpc::Status&, const driver::Response&)>;
  enum class Report { kEvent, kCommandLog, kUpdateTableData };
  void HealthCheckAsync(std::chrono::milliseconds timeout, HealthDone done);
  void ReportAsync(Report kind, std::string project, std::string data,
                   std::chrono::milliseconds timeout, ResponseDone done);
  // Blocking forms.
  grpc::Status HealthCheck(driver::HealthCheckResponse* out, std::chrono::milliseconds timeout);
  grpc::Status Send(Report kind, std::string project, std::string data, driver::Response* out,
                    std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "Event", "CommandLog", "UpdateTableData".
const char* ReportName(DriverClient::Report kind);

}  // namespace driverlink
