// Beast sessions: one per connection, reading requests in a loop (keep-alive) and writing the
// handler's responses in order.
#include "service/http/server.h"

#include <utility>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {
class Session;
}

// Pending I/O handlers hold their session and each session holds this state, which owns the I/O
// context that holds the handlers: Stop closes every session and drains the context so that the
// chain is released.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<util::Executor> workers;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
  std::string host;
  int port = 0;
  std::mutex mu;                                        // guards sessions and closed
  std::map<Session*, std::weak_ptr<Session>> sessions;  // the open connections
  bool closed = false;  // set by Stop: no more responses are queued, no new sessions start
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  ~Session() {
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(this);
  }

  // Registers the session, or refuses it when the server is stopping.
  bool Register() {
    std::lock_guard lock(server_->mu);
    if (server_->closed) return false;
    server_->sessions.emplace(this, weak_from_this());
    return true;
  }

  // Closes the connection from its own strand.
  void PostClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = JoinHostPort(ep.address().to_string(), ep.port());
    Read();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(server_->options.body_limit);
    parser_->header_limit(server_->options.header_limit);
    stream_.expires_after(std::chrono::seconds(120));
    beast::http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == beast::http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return Close();
    }
    if (ec) return Reject(ec);
    auto exchange = std::make_shared<Exchange>();
    exchange->request = parser_->release();
    exchange->peer = peer_;
    exchange->ctx = util::Context::Background();
    if (server_->options.timeout_seconds > 0) {
      exchange->ctx =
          exchange->ctx.WithTimeout(std::chrono::seconds(server_->options.timeout_seconds));
    }
    keep_alive_ = exchange->request.keep_alive() && !server_->stopping;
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
    server_->workers->Post(
        [handler = server_->handler, exchange, reply] { handler(exchange, reply); });
  }

  // Malformed or oversized requests get a plain answer and the connection is closed.
  void Reject(beast::error_code ec) {
    auto status = ec == beast::http::error::body_limit ? beast::http::status::payload_too_large
                  : ec == beast::http::error::header_limit
                      ? beast::http::status::request_header_fields_too_large
                      : beast::http::status::bad_request;
    Response res{status, 11};
    res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(beast::http::obsolete_reason(status));
    res.keep_alive(false);
    res.prepare_payload();
    keep_alive_ = false;
    server_->in_flight++;
    Write(std::move(res));
  }

  void Write(Response res) {
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(std::chrono::seconds(120));
    beast::http::async_write(stream_, *msg,
                             [self = shared_from_this(), msg](beast::error_code ec, size_t) {
                               self->server_->in_flight--;
                               if (ec || !self->keep_alive_) return self->Close();
                               self->Read();
                             });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Impl> server_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  std::string peer_;
  bool keep_alive_ = true;
};

void Accept(std::shared_ptr<Server::Impl> impl) {
  impl->acceptor.async_accept(
      asio::make_strand(impl->io), [impl](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) return;
        if (!ec) {
          auto session = std::make_shared<Session>(std::move(socket), impl);
          if (session->Register()) session->Start();
        }
        Accept(impl);
      });
}

}  // namespace

Server::Server(ServerOptions options, Handler handler, std::shared_ptr<util::Executor> workers)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->workers = std::move(workers);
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
    return errors::Fail(errors::Error::Newf("listen tcp {}: {}",
                                            JoinHostPort(host, impl_->options.port), ec.message()));
  }
  impl_->host = impl_->options.host;
  impl_->port = acc.local_endpoint().port();
  Accept(impl_);
  for (int i = 0; i < std::max(1, impl_->options.io_threads); ++i) {
    impl_->threads.emplace_back([impl = impl_] { impl->io.run(); });
  }
  return {};
}

void Server::Stop(std::chrono::seconds grace) {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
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
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // Runs what the stop left queued (the closes and the aborted reads, writes and accepts they
  // cause), so that no handler keeps a session, and through it this state, alive.
  impl_->io.restart();
  impl_->io.poll();
}

std::string Server::Host() const { return impl_->host; }
int Server::Port() const { return impl_->port; }

}  // namespace http
