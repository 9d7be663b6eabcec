// backend-sim: the operation backend over HTTP. It answers the driver catalogue, installation and
// service requests from a JSON fixture, accepts only requests whose `signature` verifies against
// its public key, answers configured errors, and records every request it received.
//
//   backend-sim --public-key pub.pem --fixture f.json --port 0 --record requests.jsonl
// Prints "backend-sim listening on <host>:<port>"; stops on SIGINT or SIGTERM.
#include <utility>  // before Boost.Asio (awaitable.hpp) under C++20

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <CLI/CLI.hpp>

#include "base/json.h"
#include "routes.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  *ok = static_cast<bool>(in);
  return s.str();
}

class Log {
 public:
  explicit Log(const std::string& path) {
    if (!path.empty()) out_.open(path, std::ios::app);
  }
  void Write(const nlohmann::json& entry) {
    std::lock_guard lock(mu_);
    if (!out_.is_open()) return;
    out_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out_.flush();
  }

 private:
  std::mutex mu_;  // guards out_
  std::ofstream out_;
};

// Serves one connection until the peer closes it or a request asks to close.
void Serve(tcp::socket socket, backendsim::Backend& backend, Log& log) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    std::string target(req.target());
    size_t q = target.find('?');
    backendsim::Request r{std::string(req.method_string()), target.substr(0, q),
                          q == std::string::npos ? std::map<std::string, std::string>{}
                                                 : backendsim::ParseQuery(target.substr(q + 1)),
                          req.body()};
    bool verified = false;
    backendsim::Answer a = backend.Handle(r, &verified);
    nlohmann::json query = nlohmann::json::object();
    for (const auto& [k, v] : r.query) {
      if (k != "signature") query[k] = v;
    }
    auto body = base::ParseJSON(r.body);  // bounded nesting; otherwise recorded as text
    log.Write({{"method", r.method},
               {"path", r.path},
               {"query", query},
               {"signatureBytes", r.query.count("signature") ? r.query["signature"].size() : 0},
               {"verified", verified},
               {"contentType", std::string(req[http::field::content_type])},
               {"body", body ? std::move(*body) : nlohmann::json(r.body)},
               {"status", a.status}});
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(req.keep_alive());
    res.body() = a.body;
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Simulated operation backend"};
  std::string host = "127.0.0.1", key_path, fixture_path, record_path, plain_text;
  int port = 0;
  cli.add_option("--public-key", key_path, "PEM file of the RSA public key")->required();
  cli.add_option("--fixture", fixture_path, "JSON fixture (drivers, installInfo, services, errors)");
  cli.add_option("--plain-text", plain_text, "the agreed plain text; empty accepts any");
  cli.add_option("--host", host, "address to listen on");
  cli.add_option("--port", port, "port; 0 picks a free one");
  cli.add_option("--record", record_path, "file that receives one JSON line per request");
  CLI11_PARSE(cli, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  bool ok = false;
  std::string key = ReadFile(key_path, &ok);
  if (!ok) {
    std::cerr << "backend-sim: cannot read " << key_path << "\n";
    return 2;
  }
  nlohmann::json fixture = nlohmann::json::object();
  if (!fixture_path.empty()) {
    fixture = nlohmann::json::parse(ReadFile(fixture_path, &ok), nullptr, false);
    if (!ok || fixture.is_discarded()) {
      std::cerr << "backend-sim: cannot read fixture " << fixture_path << "\n";
      return 2;
    }
  }
  backendsim::Backend backend(std::move(fixture), key, plain_text);
  Log log(record_path);

  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    tcp::endpoint ep(boost::asio::ip::make_address(host), static_cast<unsigned short>(port));
    acceptor.open(ep.protocol());
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "backend-sim: cannot listen on " << host << ":" << port << ": " << e.what()
              << "\n";
    return 1;
  }
  std::cout << "backend-sim listening on " << host << ":" << acceptor.local_endpoint().port()
            << std::endl;

  std::thread accepting([&] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;  // closed at shutdown
      std::thread(Serve, std::move(socket), std::ref(backend), std::ref(log)).detach();
    }
  });
  accepting.detach();
  int sig = 0;
  sigwait(&set, &sig);
  // Every record line is already flushed; connection threads hold references to this frame, so
  // the process ends without unwinding it.
  std::_Exit(0);
}
