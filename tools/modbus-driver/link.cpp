// The driver's streams to the service, reopened after they end.
#include "link.h"

#include <fmt/format.h>

namespace modbusdrv {

// Keeps one driver client open to the service and replaces it when a stream ends. Connect builds a
// client whose end callback leads to Ended, which schedules Reconnect on worker_; that stops the
// old client, starts a new one and stores it in client_. The flags stopping_ and reconnecting_
// decide whether an ended stream leads to a new attempt. Event borrows the current client and
// reports failure while there is none.
Link::Link(std::shared_ptr<grpc::Channel> channel, driverlink::Identity identity,
           driverlink::Handler handler, std::chrono::milliseconds reconnect, Log log)
    : channel_(std::move(channel)),
      identity_(std::move(identity)),
      handler_(std::move(handler)),
      reconnect_(reconnect),
      log_(std::move(log)) {}

Link::~Link() { Stop(); }

void Link::Start() {
  auto client = Connect();
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

void Link::Stop() {
  if (stopping_.exchange(true)) return;
  worker_.Stop();  // a reconnect in progress finishes first
  // Moved out under the lock but stopped outside it, so Event does not wait on mu_ meanwhile.
  std::shared_ptr<driverlink::DriverClient> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  if (client) client->Stop();
}

std::shared_ptr<driverlink::DriverClient> Link::Connect() {
  driverlink::ClientOptions options;
  options.handler = handler_;
  options.on_ready = [this] { log_("ready " + identity_.service_id); };
  options.on_end = [this](driverlink::Stream s, const grpc::Status& st) { Ended(s, st); };
  auto client = std::make_shared<driverlink::DriverClient>(channel_, identity_, std::move(options));
  client->Start();
  return client;
}

void Link::Ended(driverlink::Stream stream, const grpc::Status& status) {
  if (stopping_) return;
  log_(fmt::format("stream {} ended: {}", driverlink::StreamName(stream), status.error_message()));
  // The streams of one client can end together; the first to get here schedules the reconnect, the
  // others are only logged.
  if (reconnecting_.exchange(true)) return;
  // Stopping a client waits for its end callbacks, so it must happen on the worker and not inside
  // one.
  worker_.After(reconnect_, [this] { Reconnect(); });
}

void Link::Reconnect() {
  std::shared_ptr<driverlink::DriverClient> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(client_);
  }
  if (old) old->Stop();  // every old stream has ended (and reported) when this returns
  if (stopping_) return;
  // Cleared after the old streams have reported and before the new ones open, so a new stream that
  // ends at once can schedule the next attempt.
  reconnecting_ = false;
  log_("reconnecting to the service");
  auto client = Connect();
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

bool Link::Event(const std::string& data, std::chrono::milliseconds timeout) {
  std::shared_ptr<driverlink::DriverClient> client;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the client alive during Send if Reconnect swaps it out.
    client = client_;
  }
  if (!client) return false;
  driver::Response response;
  auto status = client->Send(driverlink::DriverClient::Report::kEvent, identity_.project_id, data,
                             &response, timeout);
  if (!status.ok()) {
    log_("event not delivered: " + status.error_message());
    return false;
  }
  if (!response.status()) {
    log_(fmt::format("event refused: code={} {}", response.code(), response.info()));
    return false;
  }
  return true;
}

}  // namespace modbusdrv
