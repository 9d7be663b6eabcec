// HTTP server on Boost.Beast: asynchronous accept, read and write on a few I/O threads, keep-alive,
// bounded resources (open connections, header and body sizes, time to read a request); every
// request is handed to the handler on the worker executor because handlers block (database,
// platform calls, waits for drivers).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.h"
#include "base/executor.h"
#include "errors/error.h"

namespace http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// One request as the handler sees it.
struct Exchange {
  Request request;
  std::string peer;   // remote address "ip:port"
  base::Context ctx;  // carries the per-request deadline when one is configured
};

// Sends the response; must be called exactly once per exchange, from any thread.
using Reply = std::function<void(Response)>;
using Handler = std::function<void(std::shared_ptr<Exchange>, Reply)>;

// Tells from a request's header whether its body is wanted (a route matches it). A request whose
// body is not wanted is handed over with an empty body and its connection closes after the answer.
using BodyFilter = std::function<bool(const Request& head)>;

struct ServerOptions {
  std::string host;              // empty: all interfaces
  int port = 0;                  // 0: any free port
  uint64_t timeout_seconds = 0;  // request deadline; 0: none
  // Larger bodies are answered 413: a declared Content-Length before the body is read, a chunked
  // body as soon as it grows past the limit.
  uint64_t body_limit = 32ull << 20;
  uint32_t header_limit = 64u << 10;
  // Open connections; a connection over the limit is answered 503 and closed.
  size_t max_connections = 1024;
  // Time one request (header and body) and the wait of an idle connection for its next request
  // may take, and the bound on writing an answer; a connection that overruns it is closed.
  // 0: the request timeout, or 60 seconds without one.
  std::chrono::seconds read_timeout{0};
  int io_threads = 1;
  BodyFilter wants_body;  // null: every body is read
};

class Server {
 public:
  Server(ServerOptions options, Handler handler, std::shared_ptr<base::Executor> workers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; fails when the address cannot be listened on.
  errors::Status Start();
  // Stops accepting, lets requests in flight finish for up to `grace`, then closes everything;
  // returns when the server is closed.
  void Stop(std::chrono::seconds grace);

  // No request is being handled.
  bool Idle() const;

  // The bound address after Start (the port is the real one when 0 was asked for).
  std::string Host() const;
  int Port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A fresh parser for a connection's next request, with the header and body limits of `options`.
void ResetRequestParser(std::optional<RequestParser>& parser, const ServerOptions& options);

// The plain answer to a request that could not be read: 413 over the body limit, 431 over the
// header limit, 400 for anything else.
boost::beast::http::status ReadFailureStatus(boost::beast::error_code ec);

// "host:port", the host in square brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace http
