// Properties of HTTP request reading and routing, on a buffer instead of a socket but through the
// steps a connection takes: the parser with the server's limits reads the header, the router
// decides whether the body is read, and the engine serves the request. Every request read is
// answered exactly once; one that cannot be read gets a plain 400, 413 or 431; a path with a bad
// escape gets 400 before any route; a matched route's parameters put back into its pattern give
// the request's path, and the router's answer to "is the body wanted" agrees with what it serves.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "service/http/engine.h"
#include "service/http/middleware/middleware.h"
#include "service/http/server.h"
#include "tests/fuzz/checks.h"

namespace fuzzing {
namespace {

namespace beast = boost::beast;

// Small limits so that inputs of a few kilobytes reach them.
http::ServerOptions Limits() {
  http::ServerOptions options;
  options.header_limit = 2048;
  options.body_limit = 1024;
  return options;
}

// What the routed handlers saw.
struct Seen {
  int routed = 0;
  int unrouted = 0;
  std::string pattern;
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;
};

// Route shapes the service registers: literal paths, ":param" segments, trailing wildcards and
// bare routes.
const std::vector<std::pair<std::string, std::string>>& Routes() {
  static const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/driver/driver/list"},       {"POST", "/driver/driver/command"},
      {"GET", "/driver/driver/:id/schema"}, {"POST", "/driver/driver/:id/change/config"},
      {"DELETE", "/driver/driver/:id"},     {"GET", "/driver/installInfo/:id"},
      {"GET", "/driver/swagger/*any"},      {"GET", "/:project/:table/*rest"},
  };
  return routes;
}

// Routes without middleware, recording into `seen`.
std::unique_ptr<http::Engine> RecordingEngine(Seen* seen) {
  auto engine = std::make_unique<http::Engine>();
  for (const auto& [method, pattern] : Routes()) {
    engine->Handle(method, pattern, [seen, pattern = pattern](http::Context& c) {
      ++seen->routed;
      seen->pattern = pattern;
      seen->method = c.Method();
      seen->path = c.path();
      seen->params = c.params();
      c.Write(200, "text/plain", "ok");
    });
  }
  engine->HandleBare("GET", "/driver/pprof/threads", [seen](http::Context& c) {
    ++seen->routed;
    seen->pattern = "/driver/pprof/threads";
    seen->method = c.Method();
    seen->path = c.path();
    seen->params = c.params();
  });
  engine->NoRoute([seen](http::Context&) { ++seen->unrouted; });
  return engine;
}

// The same routes behind the service's header-reading middleware, answering bodies long enough
// to be compressed.
const http::Engine& FullEngine() {
  static const auto engine = [] {
    auto e = std::make_unique<http::Engine>();
    e->Use(httpmw::TraceMiddleware({}));
    e->Use(httpmw::RecoveryMiddleware());
    e->Use(httpmw::CorsMiddleware({.AllowOrigins = {"https://ui.example"},
                                   .AllowMethods = {"GET", "POST"},
                                   .AllowHeaders = {"Authorization"},
                                   .AllowCredentials = true,
                                   .MaxAge = 600}));
    e->Use(httpmw::GzipMiddleware(
        {.ExcludedExtensions = {".png"}, .ExcludedPaths = {"/driver/swagger"}}));
    for (const auto& [method, pattern] : Routes()) {
      e->Handle(method, pattern, [](http::Context& c) {
        c.Write(200, "application/json", std::string(2048, 'x') + c.Query("q") + c.Param("id"));
      });
    }
    e->NoRoute(httpmw::NoRouteHandler());
    return e;
  }();
  return *engine;
}

// Reads one request from `bytes` as a connection does. `failed` is set when it cannot be read;
// `body_left` when the router does not want its body.
struct Read {
  std::optional<http::Request> request;
  std::optional<beast::http::status> failed;
  bool body_left = false;
};

Read ReadRequest(std::string_view bytes, const http::Engine& router) {
  std::optional<http::RequestParser> parser;
  http::ResetRequestParser(parser, Limits());
  Read out;
  beast::error_code ec;
  auto feed = [&] {
    while (!ec && !parser->is_done() && !bytes.empty()) {
      size_t used = parser->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec == beast::http::error::need_more) {
        ec = {};
        if (used == 0) break;
      }
    }
    if (!ec && !parser->is_done()) parser->put_eof(ec);  // the peer closed the connection
  };
  parser->eager(false);
  feed();  // up to the end of the header
  if (!ec && parser->is_header_done() && !parser->is_done()) {
    if (!router.Routes(parser->get())) {
      out.body_left = true;
      out.request = parser->release();
      return out;
    }
    parser->eager(true);
    feed();
  }
  if (ec) {
    out.failed = http::ReadFailureStatus(ec);
    return out;
  }
  out.request = parser->release();
  return out;
}

// The path as its segments joined, without empty segments.
std::string Normal(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out += "/" + std::string(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The pattern with the parameters put in.
std::optional<std::string> Fill(std::string_view pattern,
                                const std::map<std::string, std::string>& params) {
  std::string out;
  size_t start = 1;
  while (start <= pattern.size()) {
    size_t end = std::min(pattern.find('/', start), pattern.size());
    std::string_view segment = pattern.substr(start, end - start);
    start = end + 1;
    if (segment[0] == ':' || segment[0] == '*') {
      auto it = params.find(std::string(segment.substr(1)));
      if (it == params.end()) return std::nullopt;
      if (segment[0] == ':') {
        if (it->second.empty() || it->second.find('/') != std::string::npos) return std::nullopt;
        out += "/" + it->second;
      } else if (it->second != "/") {
        out += it->second;
      }
    } else {
      out += "/" + std::string(segment);
    }
  }
  return out;
}

// Serves the request and returns its answers.
std::vector<http::Response> Serve(const http::Engine& engine, const http::Request& request) {
  auto exchange = std::make_shared<http::Exchange>();
  exchange->request = request;
  exchange->peer = "192.0.2.7:40000";
  exchange->ctx = base::Context::Background();
  std::vector<http::Response> answers;
  engine.Serve(exchange, [&answers](http::Response res) {
    res.prepare_payload();
    answers.push_back(std::move(res));
  });
  return answers;
}

Finding CheckRouting(const http::Request& request, const Seen& seen, bool routes) {
  std::string_view target(request.target().data(), request.target().size());
  auto path = http::PercentDecode(target.substr(0, target.find('?')), false);
  if (!path) {
    if (seen.routed + seen.unrouted != 0) return "a path with a bad escape reached a handler";
    return std::nullopt;
  }
  if (seen.routed + seen.unrouted != 1) return "not exactly one handler ran";
  if ((seen.routed == 1) != routes) return "Routes() disagrees with the route served";
  if (seen.routed == 0) return std::nullopt;
  if (seen.path != *path) return "handler sees path " + seen.path + " for " + *path;
  auto filled = Fill(seen.pattern, seen.params);
  if (!filled) return "parameters of " + seen.pattern + " missing or malformed for " + *path;
  if (*filled != Normal(*path)) return seen.pattern + " filled gives " + *filled + " for " + *path;
  return std::nullopt;
}

}  // namespace

Finding CheckHttpRequest(std::string_view input) {
  Seen seen;
  const auto router = RecordingEngine(&seen);
  const Read read = ReadRequest(input, *router);
  if (read.failed) {
    const auto s = *read.failed;
    if (s != beast::http::status::bad_request && s != beast::http::status::payload_too_large &&
        s != beast::http::status::request_header_fields_too_large) {
      return "unreadable request answered " + std::to_string(static_cast<unsigned>(s));
    }
    return std::nullopt;
  }
  if (!read.request) return std::nullopt;
  const http::Request& request = *read.request;
  const bool routes = router->Routes(request);
  if (read.body_left && routes) return "body left unread for a routed request";

  const auto answers = Serve(*router, request);
  if (answers.size() != 1) return std::to_string(answers.size()) + " answers from the router";
  if (auto bad = CheckRouting(request, seen, routes)) return bad;
  if (seen.routed + seen.unrouted == 0 && answers[0].result() != beast::http::status::bad_request) {
    return "a path with a bad escape answered " + std::to_string(answers[0].result_int());
  }
  const auto full = Serve(FullEngine(), request);
  if (full.size() != 1) return std::to_string(full.size()) + " answers through the middleware";
  return std::nullopt;
}

}  // namespace fuzzing
