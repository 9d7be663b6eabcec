// Beast sessions: one per connection, reading a request's header, then its body only when the
// request is wanted (routed), handing it to the handler and writing the answers in order
// (keep-alive). The acceptor admits connections up to the limit and answers the others with 503.
#include "service/http/server.h"

#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "errors/codes.h"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

void ResetRequestParser(std::optional<RequestParser>& parser, const ServerOptions& options) {
  parser.emplace();
  parser->body_limit(options.body_limit);
  parser->header_limit(options.header_limit);
}

beast::http::status ReadFailureStatus(beast::error_code ec) {
  if (ec == beast::http::error::body_limit) return beast::http::status::payload_too_large;
  if (ec == beast::http::error::header_limit) {
    return beast::http::status::request_header_fields_too_large;
  }
  return beast::http::status::bad_request;
}

namespace {

class Session;

constexpr size_t kDefaultMaxConnections = 1024;
constexpr std::chrono::seconds kDefaultReadTimeout{60};
// Connections answered 503 that may be open at once; more are closed without an answer.
constexpr size_t kMaxRefused = 64;
// How long a closing connection's unread input is read and dropped, so that the peer reads the
// answer instead of meeting a reset.
constexpr std::chrono::seconds kLinger{2};
// Pause before accepting again after a failed accept (descriptors used up), instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

}  // namespace

// Pending I/O handlers hold their session and each session holds this state, which owns the I/O
// context that holds the handlers: Stop closes every session and drains the context so that the
// chain is released.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<base::Executor> workers;
  asio::io_context io;
  // Keeps the I/O threads running while no operation is pending (a connection whose request is
  // with its handler, after the acceptor closed), so that late answers are still written.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};  // used on accept_strand only
  asio::steady_timer accept_retry{accept_strand};
  std::vector<std::thread> threads;
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
  std::string host;
  int port = 0;
  std::chrono::seconds read_timeout = kDefaultReadTimeout;
  std::mutex mu;                                        // guards sessions, serving and closed
  std::map<Session*, std::weak_ptr<Session>> sessions;  // every open connection
  size_t serving = 0;   // the sessions counted against max_connections
  bool closed = false;  // set by Stop: no more responses are queued, no new sessions start
};

namespace {

enum class Admission { kServe, kRefuse, kDrop };

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> server)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  ~Session() {
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(this);
    if (counted_) server_->serving--;
  }

  // Registers the session. Over the connection limit it is registered only to be answered 503;
  // far over it, or once the server stopped, it is not registered and simply closed.
  Admission Admit() {
    std::lock_guard lock(server_->mu);
    size_t limit = server_->options.max_connections;
    if (server_->closed || server_->sessions.size() >= limit + kMaxRefused) return Admission::kDrop;
    server_->sessions.emplace(this, weak_from_this());
    if (server_->serving >= limit) return Admission::kRefuse;
    counted_ = true;
    server_->serving++;
    return Admission::kServe;
  }

  // Serves the connection, or answers 503 without reading it, from the session's own strand.
  void Run(Admission admission) {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), admission] {
      beast::error_code ec;
      auto ep = self->stream_.socket().remote_endpoint(ec);
      if (!ec) self->peer_ = JoinHostPort(ep.address().to_string(), ep.port());
      if (admission == Admission::kServe) return self->ReadHeader();
      self->keep_alive_ = false;
      self->Answer(beast::http::status::service_unavailable);
    });
  }

  // Closes the connection from its own strand.
  void PostClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  // One deadline covers the wait for a request, its header and its body.
  void ReadHeader() {
    ResetRequestParser(parser_, server_->options);
    stream_.expires_after(server_->read_timeout);
    beast::http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Routes on the header: the body of a request nobody will read is not read at all.
  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return Dispatch(false);
    const auto& wants = server_->options.wants_body;
    if (wants && !wants(parser_->get())) return Dispatch(true);
    if (!beast::iequals(parser_->get()[beast::http::field::expect], "100-continue")) {
      return ReadBody();
    }
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    beast::http::async_read(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->OnReadError(ec);
                              self->Dispatch(false);
                            });
  }

  // A peer that left or overran the deadline is closed; malformed or oversized input gets a
  // plain answer and the connection is closed after it.
  void OnReadError(beast::error_code ec) {
    if (ec == beast::http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return Close();
    }
    keep_alive_ = false;
    Answer(ReadFailureStatus(ec));
  }

  // Hands the request to the handler on a worker; `body_left` when its body was not read.
  void Dispatch(bool body_left) {
    auto exchange = std::make_shared<Exchange>();
    exchange->request = parser_->release();
    exchange->peer = peer_;
    exchange->ctx = base::Context::Background();
    if (server_->options.timeout_seconds > 0) {
      exchange->ctx =
          exchange->ctx.WithTimeout(std::chrono::seconds(server_->options.timeout_seconds));
    }
    keep_alive_ = exchange->request.keep_alive() && !body_left && !server_->stopping;
    server_->in_flight++;
    auto self = shared_from_this();
    Reply reply = [self, once = std::make_shared<std::once_flag>()](Response res) {
      std::call_once(*once, [&] {
        std::lock_guard lock(self->server_->mu);
        if (self->server_->closed) {  // the server stopped: nobody will write it
          self->server_->in_flight--;
          return;
        }
        asio::post(self->stream_.get_executor(),
                   [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
      });
    };
    bool queued = server_->workers->TryPost(
        [handler = server_->handler, exchange, reply] { handler(exchange, reply); });
    if (!queued) reply(Busy());
  }

  // The answer to a request that found the handlers' queue full: the client may try again.
  Response Busy() const {
    Response res{beast::http::status::service_unavailable, 11};
    res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
    res.set(beast::http::field::retry_after, "1");
    res.body() = fmt::format(errors::kMsgBusy, server_->workers->Name());
    return res;
  }

  // A plain answer that no handler wrote.
  void Answer(beast::http::status status) {
    Response res{status, 11};
    res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(beast::http::obsolete_reason(status));
    server_->in_flight++;
    Write(std::move(res));
  }

  void Write(Response res) {
    bool keep = keep_alive_ && !server_->stopping;
    res.keep_alive(keep);
    res.prepare_payload();
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(server_->read_timeout);
    beast::http::async_write(stream_, *msg,
                             [self = shared_from_this(), msg, keep](beast::error_code ec, size_t) {
                               self->server_->in_flight--;
                               if (ec) return self->Close();
                               if (!keep) return self->Linger();
                               self->ReadHeader();
                             });
  }

  // Ends the connection after its last answer: no more output, and what the peer still sends
  // (a body that was not read) is read and dropped for a short while.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    drain_.resize(4096);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // The server before the stream: a session may hold the last reference to the server, whose
  // io_context must outlive the socket bound to it.
  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::vector<char> drain_;
  std::string peer_;
  bool keep_alive_ = true;
  bool counted_ = false;  // counted against the connection limit
};

// Runs on the accept strand.
void Accept(std::shared_ptr<Server::Impl> impl) {
  impl->acceptor.async_accept(
      asio::make_strand(impl->io), [impl](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) return;
        if (ec) {
          impl->accept_retry.expires_after(kAcceptBackoff);
          impl->accept_retry.async_wait([impl](beast::error_code ec) {
            if (!ec && impl->acceptor.is_open()) Accept(impl);
          });
          return;
        }
        auto session = std::make_shared<Session>(std::move(socket), impl);
        if (auto admission = session->Admit(); admission != Admission::kDrop) {
          session->Run(admission);
        }
        Accept(impl);
      });
}

}  // namespace

Server::Server(ServerOptions options, Handler handler, std::shared_ptr<base::Executor> workers)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->workers = std::move(workers);
  auto& o = impl_->options;
  if (o.max_connections == 0) o.max_connections = kDefaultMaxConnections;
  // A day bounds the conversions; a longer read deadline makes no sense.
  constexpr uint64_t kDay = 86400;
  impl_->read_timeout = o.read_timeout.count() > 0 ? o.read_timeout
                        : o.timeout_seconds > 0
                            ? std::chrono::seconds(std::min(o.timeout_seconds, kDay))
                            : kDefaultReadTimeout;
}

Server::~Server() { Stop(std::chrono::seconds(0)); }

errors::Status Server::Start() {
  beast::error_code ec;
  std::string host = impl_->options.host.empty() ? "0.0.0.0" : impl_->options.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto address = asio::ip::make_address(host, ec);
  if (ec)
    return errors::Fail(errors::Error::Newf("listen tcp {}: {}",
                                            JoinHostPort(host, impl_->options.port), ec.message()));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->options.port));
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return errors::Fail(errors::Error::Newf("listen tcp {}: {}",
                                            JoinHostPort(host, impl_->options.port), ec.message()));
  }
  impl_->host = impl_->options.host;
  impl_->port = acc.local_endpoint().port();
  impl_->work.emplace(impl_->io.get_executor());
  asio::dispatch(impl_->accept_strand, [impl = impl_] { Accept(impl); });
  for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i) {
    impl_->threads.emplace_back([impl = impl_] {
      base::NameThisThread("http-io");
      impl->io.run();
    });
  }
  return {};
}

void Server::Stop(std::chrono::seconds grace) {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->accept_strand, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->accept_retry.cancel();
  });
  auto until = std::chrono::steady_clock::now() + grace;
  while (impl_->in_flight > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    for (auto& [ptr, weak] : impl_->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (auto& session : open) session->PostClose();
  open.clear();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // Runs what the stop left queued (the closes and the aborted reads, writes and accepts they
  // cause), so that no handler keeps a session, and through it this state, alive.
  impl_->io.restart();
  impl_->io.poll();
}

bool Server::Idle() const { return impl_->in_flight == 0; }

std::string Server::Host() const { return impl_->host; }
int Server::Port() const { return impl_->port; }

}  // namespace http
