// A real HTTP server on a free loopback port around an engine the test builds, a raw-socket
// exchange for what libcurl will not send, and capture of the logger's JSON lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "logger/logger.h"
#include "logger/output.h"
#include "service/http/engine.h"
#include "service/http/server.h"
#include "tests/support/http_client.h"

namespace httptest {

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<http::Engine> engine, http::ServerOptions options = {})
      : engine_(std::move(engine)), workers_(std::make_shared<base::Executor>(8)) {
    options.host = "127.0.0.1";
    options.port = 0;
    // As the host builds it: bodies are read only for routed requests.
    options.wants_body = [engine = engine_](const http::Request& head) {
      return engine->Routes(head);
    };
    server_ = std::make_unique<http::Server>(
        options,
        [engine = engine_](std::shared_ptr<http::Exchange> ex, http::Reply reply) {
          engine->Serve(std::move(ex), reply);
        },
        workers_);
    auto started = server_->Start();
    EXPECT_TRUE(started) << started.error().Text();
  }
  ~TestServer() {
    server_->Stop(std::chrono::seconds(2));
    workers_->Stop();
  }

  int Port() const { return server_->Port(); }
  std::string URL(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + target;
  }
  testsupport::HttpResponse Do(const std::string& method, const std::string& target,
                               const std::string& body = "",
                               const std::map<std::string, std::string>& headers = {}) const {
    return testsupport::HttpRequest(method, URL(target), body, headers);
  }

 private:
  std::shared_ptr<http::Engine> engine_;
  std::shared_ptr<base::Executor> workers_;
  std::unique_ptr<http::Server> server_;
};

// Sends `bytes` on one connection and returns everything read until the server closes it or
// `wait_ms` passes without data.
inline std::string RawExchange(int port, const std::string& bytes, int wait_ms = 2000) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (oversized input): read its answer
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// One raw connection kept open across several sends and reads.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the server closed the connection (or reset it).
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives until `wait_ms` passes without data or the server closes; `closed` tells which.
  std::string Read(int wait_ms, bool* closed = nullptr) {
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
    if (closed) *closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Collects the logger's lines as JSON objects while alive.
class LogCapture {
 public:
  LogCapture() {
    logger::SetFormatter("json");
    logger::SetLevel(5);
    logger::SetOutputSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  ~LogCapture() {
    logger::SetOutputSink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger::SetFormatter("text");
    logger::SetLevel(4);
  }
  std::vector<nlohmann::json> Lines() {
    logger::Flush();
    std::vector<nlohmann::json> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return lines;
  }
  std::string Text() {
    logger::Flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
};

}  // namespace httptest
