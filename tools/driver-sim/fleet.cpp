// The simulated drivers of one process.
#include "tools/driver-sim/fleet.h"

#include <cstdio>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "driverlink/channel.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using driverlink::DriverClient;

// Bounds each unary call, and with it how long Stop can wait for outstanding calls.
constexpr auto kCallTimeout = 10s;


std::string HealthLine(const std::string& service_id, const grpc::Status& status,
                       const driver::HealthCheckResponse& response) {
  // A failed call is reported by its status alone; the response is not read.
  if (!status.ok()) {
    return fmt::format("health {} error {} {}", service_id, CodeName(status.error_code()),
                       status.error_message());
  }
  // Starts as an explicit array, so a response without errors is written as an empty array rather
  // than null.
  nlohmann::json errors = nlohmann::json::array();
  for (const auto& e : response.errors()) {
    errors.push_back({{"code", driver::Error::ErrorCode_Name(e.code())}, {"message", e.message()}});
  }
  return fmt::format("health {} {} {}", service_id,
                     driver::HealthCheckResponse::ServingStatus_Name(response.status()),
                     Dump(errors));
}

}  // namespace

void PrintLine(const std::string& line) {
  // One lock for the whole process keeps lines from different gRPC threads from mixing. The flush
  // makes each line visible at once to a program reading the output through a pipe.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const char* CodeName(grpc::StatusCode code) {
  // Ordered by the numeric values of gRPC's status codes, 0 to 16. A value outside that range
  // gives "UNKNOWN", the same text as code 2.
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
      "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  int i = static_cast<int>(code);
  return i >= 0 && i < 17 ? kNames[i] : "UNKNOWN";
}

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
  // At least one channel is made even for zero or a negative setting, because Connect takes the
  // member index modulo the number of channels.
  int n = std::max(1, options_.channels);
  for (int i = 0; i < n; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("driver-sim.channel", i);  // distinct arguments: a connection of its own
    // In gRPC, -1 lifts the limit on the size of received messages.
    args.SetMaxReceiveMessageSize(-1);
    auto credentials =
        options_.credentials ? options_.credentials : grpc::InsecureChannelCredentials();
    channels_.push_back(
        driverlink::NewChannel(options_.target, credentials, options_.server_name, args));
  }
  for (const auto& identity : options_.identities) {
    // Members are held by pointer and the list is filled only here, so the indexes and Member
    // references captured by callbacks stay valid for the life of the fleet.
    auto member = std::make_unique<Member>();
    member->identity = identity;
    members_.push_back(std::move(member));
  }
}

Fleet::~Fleet() { Stop(); }

void Fleet::Start() {
  for (size_t i = 0; i < members_.size(); ++i) {
    // Connect runs without the member's lock, since it starts streams whose callbacks may arrive
    // before it returns.
    auto client = Connect(i);
    std::lock_guard lock(members_[i]->mu);
    members_[i]->client = std::move(client);
  }
  if (options_.health_interval.count() > 0) CheckHealth();
}

void Fleet::Stop() {
  // The flag is raised first so that OnEnd and CheckHealth schedule nothing new; the exchange
  // turns a second call, such as the destructor's, into a no-op.
  if (stopping_.exchange(true)) return;
  {
    // CheckHealth tests stopping_ and stores its timer under this same lock. So either it sees the
    // flag and sets no timer, or the timer is already stored here and gets cancelled.
    std::lock_guard lock(timer_mu_);
    if (health_timer_) health_timer_->Cancel();
  }
  // Stopped before the clients are taken, because Reconnect runs on the executor and installs new
  // clients.
  executor_.Stop();
  for (auto& member : members_) {
    std::shared_ptr<DriverClient> client;
    {
      std::lock_guard lock(member->mu);
      // Moved out under the lock but stopped outside it, as Stop blocks until all streams have
      // ended.
      client = std::move(member->client);
    }
    if (client) client->Stop();
  }
  std::unique_lock lock(calls_mu_);
  // Unary callbacks use this fleet and its members, and stopping a client waits only for its
  // streams, so outstanding calls are awaited separately.
  calls_cv_.wait(lock, [this] { return calls_ == 0; });
}

void Fleet::CallStarted() {
  std::lock_guard lock(calls_mu_);
  ++calls_;
}

void Fleet::CallEnded() {
  std::lock_guard lock(calls_mu_);
  // Notified under the lock: the waiter in Stop cannot return, and the fleet cannot be destroyed,
  // until this function has let go of the mutex.
  if (--calls_ == 0) calls_cv_.notify_all();
}

std::shared_ptr<DriverClient> Fleet::Connect(size_t index) {
  Member& member = *members_[index];
  // The callbacks are built before the client exists, and on_ready can fire during
  // client->Start(), before member.client is set. This shared slot gives it the client's address.
  // It holds a raw pointer because an owning one inside the client's own options would keep the
  // client alive forever.
  auto self = std::make_shared<DriverClient*>(nullptr);  // set before the streams start
  driverlink::ClientOptions opts;
  opts.streams = options_.streams;
  opts.metadata = options_.metadata;
  opts.handler = [this, &member](const driverlink::Request& req, const driverlink::Reply& reply) {
    OnRequest(member, req, reply);
  };
  opts.on_ready = [this, &member, self] { OnReady(member, *self); };
  opts.on_end = [this, index](driverlink::Stream s, const grpc::Status& st) { OnEnd(index, s, st); };
  // Members are spread over the channels in turn: with 3 channels, members 0 and 3 share the
  // first. A reconnected member returns to the same channel.
  auto client = std::make_shared<DriverClient>(channels_[index % channels_.size()],
                                               member.identity, std::move(opts));
  *self = client.get();
  client->Start();
  return client;
}

void Fleet::OnRequest(Member& member, const driverlink::Request& request,
                      const driverlink::Reply& reply) {
  if (!options_.quiet) {
    PrintLine(fmt::format("request {} {} {}", member.identity.service_id,
                          driverlink::StreamName(request.stream), Dump(RequestJSON(request))));
  }
  const auto stream = static_cast<size_t>(request.stream);
  // The counter is per stream and shared by all members. fetch_add returns the value before the
  // increment, so with a count of 2 the requests numbered 0 and 1 get the fail_first answer and
  // the third gets the normal behaviour.
  const bool failing = requests_[stream].fetch_add(1) < options_.fail_first[stream].count;
  const Behaviour& b = failing ? options_.fail_first[stream].answer : options_.behaviours[stream];
  // The request and reply are copied because a delayed action runs after the handler has returned;
  // b refers into options_, which belongs to the fleet.
  auto act = [&b, request, reply] {
    switch (b.action) {
      case Behaviour::Action::kClose:
        reply.CloseStream();
        return;
      case Behaviour::Action::kCancel:
        reply.CancelStream();
        return;
      default:
        // When AnswerFor yields nothing, no reply is sent and the request stays unanswered.
        if (auto answer = AnswerFor(b, request)) reply.Send(std::move(*answer));
    }
  };
  if (b.delay.count() > 0) {
    // Delays go to the executor because this runs on a gRPC thread, which must not be blocked.
    executor_.After(b.delay, std::move(act));
  } else {
    act();
  }
}

void Fleet::OnReady(Member& member, DriverClient* client) {
  PrintLine("ready " + member.identity.service_id);
  // Runs each time a client has all its streams accepted, so the configured reports are sent again
  // after every reconnect.
  for (const auto& [kind, data] : options_.reports) {
    std::string project =
        options_.report_project.empty() ? member.identity.project_id : options_.report_project;
    std::string name = driverlink::ReportName(kind);
    std::string id = member.identity.service_id;
    // Counted before the call is issued, since its callback may run CallEnded before ReportAsync
    // returns.
    CallStarted();
    client->ReportAsync(kind, project, data, kCallTimeout,
                        [this, name, id](const grpc::Status& st, const driver::Response& res) {
                          if (!st.ok()) {
                            PrintLine(fmt::format("report {} {} error {} {}", id, name,
                                                  CodeName(st.error_code()), st.error_message()));
                          } else {
                            PrintLine(fmt::format(
                                "report {} {} status={} code={} info={} result={}", id, name,
                                res.status(), res.code(), res.info(), res.result()));
                          }
                          CallEnded();
                        });
  }
}

void Fleet::OnEnd(size_t index, driverlink::Stream stream, const grpc::Status& status) {
  Member& member = *members_[index];
  PrintLine(fmt::format("ended {} {} {} {}", member.identity.service_id,
                        driverlink::StreamName(stream), CodeName(status.error_code()),
                        status.error_message()));
  if (options_.reconnect.count() == 0 || stopping_) return;
  // A lost connection ends several streams at once; only the first to flip the flag schedules a
  // reconnect, so six ends lead to one new client.
  if (member.reconnecting.exchange(true)) return;
  // Handed to the executor even for a short pause, because Reconnect stops the old client, and
  // that cannot be done from within its own end callback.
  executor_.After(options_.reconnect, [this, index] { Reconnect(index); });
}

void Fleet::Reconnect(size_t index) {
  Member& member = *members_[index];
  std::shared_ptr<DriverClient> old;
  {
    std::lock_guard lock(member.mu);
    old = std::move(member.client);
  }
  if (old) old->Stop();  // every old stream has ended (and reported) when this returns
  if (stopping_) return;
  // Cleared only after the old client has stopped, so its remaining ends schedule nothing more,
  // and before Connect, so that an early end of a new stream can schedule the next attempt.
  member.reconnecting = false;
  auto client = Connect(index);
  std::lock_guard lock(member.mu);
  member.client = std::move(client);
}

void Fleet::CheckHealth() {
  for (auto& m : members_) {
    std::shared_ptr<DriverClient> client;
    {
      std::lock_guard lock(m->mu);
      // The copied pointer keeps the client alive during the call even if Reconnect drops it
      // meanwhile. A member that has no client at that moment is skipped for this round.
      client = m->client;
    }
    if (!client) continue;
    Member* member = m.get();
    CallStarted();
    client->HealthCheckAsync(kCallTimeout, [this, member](const grpc::Status& st,
                                                          const driver::HealthCheckResponse& res) {
      PrintHealth(*member, st, res);
      CallEnded();
    });
  }
  std::lock_guard lock(timer_mu_);
  if (stopping_) return;
  // The next round is timed from here without waiting for answers, so with an interval under
  // kCallTimeout checks of one member can overlap.
  health_timer_ = executor_.After(options_.health_interval, [this] { CheckHealth(); });
}

void Fleet::PrintHealth(Member& member, const grpc::Status& status,
                        const driver::HealthCheckResponse& response) {
  std::string line = HealthLine(member.identity.service_id, status, response);
  {
    std::lock_guard lock(member.health_mu);
    bool changed = line != member.last_health;
    member.last_health = line;
    // In quiet mode a line is printed only when it differs from the member's previous one or the
    // response lists errors. Repeated identical answers without errors therefore show once, while
    // errors show every time.
    if (options_.quiet && !changed && response.errors().empty()) return;
  }
  PrintLine(line);
}

}  // namespace sim
