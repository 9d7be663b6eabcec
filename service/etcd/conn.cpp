// Connection to the etcd cluster: endpoint parsing, the blocking dial, tokens, error texts.
#include "service/etcd/conn.h"

#include <climits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace etcd::internal {
namespace {

using Clock = base::Context::Clock;

// How often the dial looks at the channels while waiting for one to connect.
constexpr auto kDialPoll = std::chrono::milliseconds(20);
// Bound of a token renewal that has no caller's deadline (after a stream ended).
constexpr auto kRenewTimeout = std::chrono::seconds(5);

// gRPC deadlines are wall-clock times; contexts keep steady-clock ones.
std::chrono::system_clock::time_point WallDeadline(Clock::time_point deadline) {
  // Carries over the time remaining: a steady deadline 3 s ahead becomes the wall clock's now plus
  // 3 s, and one already passed stays in the past.
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - Clock::now());
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  // Notice a dead connection under an open stream (keep-alive, watch) within 15 seconds. etcd
  // refuses pings more often than every 5 seconds and pings while no call is open.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Zero lifts gRPC's limit on pings sent without data in between. An idle watch carries hardly
  // any data, so with the limit its pings would cease and a dead connection go unnoticed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Reconnect within seconds after etcd comes back, so that leases are renewed again in time.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3000);
  // A prefix read may be large (configuration, registry); the server bounds it.
  args.SetMaxReceiveMessageSize(INT_MAX);
  return args;
}

}  // namespace

errors::Result<std::string> ParseEndpoint(const std::string& endpoint) {
  std::string rest = endpoint;
  if (rest.starts_with("http://")) {
    rest = rest.substr(7);
  } else if (rest.find("://") != std::string::npos) {
    return errors::Fail(errors::Error::Newf(
        "etcd endpoint \"{}\": unsupported scheme (use host:port or http://host:port)", endpoint));
  }
  while (rest.ends_with('/')) rest.pop_back();
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  // A colon inside the brackets of an IPv6 address is not a port separator. In "[::1]:2379" the
  // last colon (5) follows the bracket (4); in "[::1]" it is at 2, so there is no port.
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  // has_port is tested first: it rules out npos, on which colon + 1 would wrap to 0. Empty hosts,
  // empty ports and non-digits are refused.
  if (!has_port || colon == 0 || colon + 1 == rest.size() ||
      rest.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return errors::Fail(errors::Error::Newf("etcd endpoint \"{}\": expected host:port", endpoint));
  }
  return rest;
}

// The exclusive end of the key range of a prefix: the last byte below 0xff is raised by one and
// everything after it dropped. "ab" gives "ac", and "a" followed by 0xff gives "b".
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  for (size_t i = end.size(); i > 0; --i) {
    // Compared as unsigned, since with a signed char the byte 0xff would be -1 and pass the test
    // below.
    auto& c = reinterpret_cast<unsigned char&>(end[i - 1]);
    if (c < 0xff) {
      ++c;
      end.resize(i);
      return end;
    }
  }
  // Every byte is 0xff (or the prefix is empty): the range runs to the end of the key space.
  return std::string(1, '\0');
}

errors::Result<std::shared_ptr<Conn>> Conn::Dial(const Settings& settings) {
  if (settings.Endpoints.empty()) return errors::Fail(errors::Error::New(kErrNoEndpoints));
  std::shared_ptr<Conn> conn(new Conn(settings));
  auto args = ChannelArgs();
  for (const auto& e : settings.Endpoints) {
    auto target = ParseEndpoint(e);
    // One malformed endpoint fails the whole dial, before any connection is attempted: creating a
    // channel does not connect it, WaitConnected does.
    if (!target) return errors::Fail(target.error());
    Endpoint ep;
    ep.target = *target;
    ep.channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);
    ep.kv = etcdserverpb::KV::NewStub(ep.channel);
    ep.lease = etcdserverpb::Lease::NewStub(ep.channel);
    ep.watch = etcdserverpb::Watch::NewStub(ep.channel);
    ep.auth = etcdserverpb::Auth::NewStub(ep.channel);
    conn->endpoints_.push_back(std::move(ep));
  }
  // Taken before the wait, so connecting and authenticating share one DialTimeout: with 5 s, a
  // connection made after 3 s leaves 2 s for the authentication.
  auto started = Clock::now();
  // Must come before Current() is used, as it points current_ at the endpoint that connected.
  if (auto st = conn->WaitConnected(settings); !st) return errors::Fail(st.error());
  if (!conn->username_.empty()) {
    auto ctx = base::Context::Background();
    if (settings.DialTimeout > 0) {
      ctx = ctx.WithDeadline(started + std::chrono::seconds(settings.DialTimeout));
    }
    if (auto st = conn->Authenticate(ctx, conn->Current()); !st) return errors::Fail(st.error());
  }
  return conn;
}

// Polls the endpoints in turn, in slices of at most kDialPoll, and settles on the first one found
// ready. Without a positive DialTimeout it loops until one is.
errors::Status Conn::WaitConnected(const Settings& settings) {
  std::optional<Clock::time_point> deadline;
  if (settings.DialTimeout > 0)
    deadline = Clock::now() + std::chrono::seconds(settings.DialTimeout);
  for (;;) {
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      auto& channel = *endpoints_[i].channel;
      // Passing true asks an idle channel to start connecting.
      auto state = channel.GetState(true);
      if (state == GRPC_CHANNEL_READY) {
        current_ = i;
        return {};
      }
      auto now = Clock::now();
      // Checked after the state, so a channel that is ready wins even when the time has just run
      // out.
      if (deadline && now >= *deadline) {
        std::vector<std::string> targets;
        for (const auto& ep : endpoints_) targets.push_back(ep.target);
        return errors::Fail(errors::Error::Newf("etcd dial {}: {}", fmt::join(targets, ","),
                                                base::Context::kDeadlineExceeded));
      }
      // Waiting on a channel is what drives its connection attempt; a short slice lets every
      // endpoint take its turn.
      auto until = now + kDialPoll;
      if (deadline) until = std::min(until, *deadline);
      channel.WaitForStateChange(state, WallDeadline(until));
    }
  }
}

// Stays with the current endpoint while it is ready, otherwise moves to the next ready one in
// circular order: with three endpoints and current 1, it tries 2, then 0. The result may be
// unconnected, so callers either wait for readiness or handle the failure.
Endpoint& Conn::Current() {
  size_t cur = current_.load();
  Endpoint& ep = endpoints_[cur];
  if (endpoints_.size() == 1 || ep.channel->GetState(false) == GRPC_CHANNEL_READY) return ep;
  for (size_t i = 1; i < endpoints_.size(); ++i) {
    size_t next = (cur + i) % endpoints_.size();
    // Also starts idle channels connecting, so a later call may find one ready even if this one
    // does not.
    if (endpoints_[next].channel->GetState(true) == GRPC_CHANNEL_READY) {
      current_ = next;
      return endpoints_[next];
    }
  }
  // No endpoint is ready: keep the current one and prompt it to reconnect.
  ep.channel->GetState(true);
  return ep;
}

void Conn::Prepare(grpc::ClientContext& cc, const base::Context& ctx) {
  cc.set_deadline(WallDeadline(ctx.Deadline().value_or(Clock::now() + kCallTimeout)));
  PrepareStream(cc, true);
}

// Sets no deadline, because a stream is meant to stay open; Prepare adds one for single calls.
// With wait_for_ready a call queues until the channel connects instead of failing at once.
void Conn::PrepareStream(grpc::ClientContext& cc, bool wait_for_ready) {
  cc.set_wait_for_ready(wait_for_ready);
  // Authenticate may replace the token from another thread. A call carries the token that was
  // current when it was prepared.
  std::lock_guard lock(token_mu_);
  if (!token_.empty()) cc.AddMetadata("token", token_);
}

bool Conn::WaitReady(Endpoint& ep, std::chrono::milliseconds bound) {
  auto state = ep.channel->GetState(true);
  if (state == GRPC_CHANNEL_READY) return true;
  // Waits for one state change only, so a connection attempt that fails can end the wait before
  // `bound` has passed; hence the state is read again.
  ep.channel->WaitForStateChange(state, WallDeadline(Clock::now() + bound));
  return ep.channel->GetState(false) == GRPC_CHANNEL_READY;
}

errors::Status Conn::Authenticate(const base::Context& ctx, Endpoint& ep) {
  // Set up here rather than through Prepare, which would attach the old token to the request for a
  // new one.
  grpc::ClientContext cc;
  cc.set_deadline(WallDeadline(ctx.Deadline().value_or(Clock::now() + kCallTimeout)));
  cc.set_wait_for_ready(true);
  etcdserverpb::AuthenticateRequest req;
  req.set_name(username_);
  req.set_password(password_);
  etcdserverpb::AuthenticateResponse resp;
  grpc::Status st;
  {
    // Lets a cancelled context end the blocking call from another thread. The callback's
    // destructor waits for a TryCancel in progress, so `cc` is not used after its lifetime.
    std::stop_callback cancel(ctx.StopToken(), [&cc] { cc.TryCancel(); });
    st = ep.auth->Authenticate(&cc, req, &resp);
  }
  // Locked only after the RPC, so that calls reading the token do not wait on the network.
  std::lock_guard lock(token_mu_);
  if (st.ok()) {
    token_ = resp.token();
    return {};
  }
  // A server without authentication takes calls without a token.
  if (st.error_message().find("authentication is not enabled") != std::string::npos) {
    // An empty token makes PrepareStream leave out the metadata.
    token_.clear();
    return {};
  }
  return errors::Fail(StatusError("authenticate", st, ctx));
}

// True means that authentication went through and repeating a refused call makes sense. Without a
// user name there is nothing to renew.
bool Conn::RenewToken(const base::Context& ctx) {
  if (username_.empty() || Closed()) return false;
  return Authenticate(ctx, Current()).has_value();
}

// Recognises a refusal that a new token can cure. The server's wording has to be matched, as the
// status code alone does not tell; "user name is empty" counts under any code.
bool Conn::IsInvalidToken(const grpc::Status& st) {
  const auto& msg = st.error_message();
  return (st.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
          msg.find("invalid auth token") != std::string::npos) ||
         msg.find("user name is empty") != std::string::npos;
}

errors::Result<etcdserverpb::RangeResponse> Conn::RangePrefix(const base::Context& ctx,
                                                              const std::string& prefix) {
  etcdserverpb::RangeRequest req;
  req.set_key(PrefixStart(prefix));
  req.set_range_end(PrefixEnd(prefix));
  req.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  req.set_sort_target(etcdserverpb::RangeRequest::KEY);
  etcdserverpb::RangeResponse resp;
  auto st =
      Call(ctx, fmt::format("get prefix \"{}\"", prefix),
           [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.kv->Range(&cc, req, &resp); });
  if (!st) return errors::Fail(st.error());
  return resp;
}

void Conn::AfterStream(const grpc::Status& st) {
  // The outcome is ignored: if renewal fails, the next stream is refused in turn and leads here
  // again.
  if (IsInvalidToken(st)) RenewToken(base::Context::Background().WithTimeout(kRenewTimeout));
}

errors::Error Conn::StatusError(std::string_view what, const grpc::Status& st,
                                const base::Context& ctx) {
  std::string reason;
  switch (st.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      reason = base::Context::kDeadlineExceeded;
      break;
    case grpc::StatusCode::CANCELLED:
      // An empty ctx.Err() means that the call was cancelled by something other than its context.
      reason = ctx.Err().empty() ? base::Context::kCanceled : ctx.Err();
      break;
    default:
      // Without a message the numeric code stands in, such as "gRPC status 14".
      reason = st.error_message().empty() ? fmt::format("gRPC status {}", int(st.error_code()))
                                          : st.error_message();
  }
  return errors::Error::Newf("etcd {}: {}", what, reason);
}

errors::Error Conn::ClosedError(std::string_view what) {
  return errors::Error::Newf("etcd {}: client is closed", what);
}

}  // namespace etcd::internal
