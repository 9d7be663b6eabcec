// Engine: routes HTTP requests to handlers through a middleware chain. Handlers and middleware
// receive one Context per request; a middleware calls Next() to run the rest of the chain or
// Abort() to end it.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/http/server.h"

namespace http {

class Context;
using HandlerFunc = std::function<void(Context&)>;

// The handle of an answer that a handler gives later (Context::Defer). Copies share it; the
// first Finish answers, later ones do nothing. Should every copy go without a Finish, the request
// is answered 500 so that no client waits for an answer that will never come.
class Later {
 public:
  // Writes the answer with `write` (ResJSON, ResError, ...) on the calling thread, runs the
  // answer hooks (Context::OnAnswer) and sends it. An exception escaping `write` becomes a 500.
  void Finish(const std::function<void(Context&)>& write) const;
  // The request's context (deadline, trace id, user id), for the work the answer waits on.
  const base::Context& ctx() const;

 private:
  friend class Context;
  struct State;
  explicit Later(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(std::shared_ptr<Exchange> exchange, std::vector<HandlerFunc> chain, Reply reply);

  const Request& request() const { return exchange_->request; }
  const std::string& peer() const { return exchange_->peer; }
  // The IP part of the peer address ("::1" for "[::1]:5000").
  std::string ClientIP() const;
  std::string Method() const;
  const std::string& Body() const { return exchange_->request.body(); }
  // Replaces a request header for the handlers that follow (the token exchange uses this).
  void SetRequestHeader(const std::string& name, const std::string& value);
  // The request's context; middleware may replace it with a derived one (trace id, user id).
  const base::Context& ctx() const { return ctx_; }
  void set_ctx(base::Context ctx) { ctx_ = std::move(ctx); }

  // Path without the query (percent-decoded), and the value of a query parameter (decoded) or "".
  const std::string& path() const { return path_; }
  std::string Query(const std::string& name) const;
  std::string Header(const std::string& name) const;
  // Values of ":name" and "*name" segments of the matched route.
  std::string Param(const std::string& name) const;
  std::map<std::string, std::string>& params() { return params_; }

  // The per-request key-value store.
  void Set(const std::string& key, std::any value) { keys_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

  // Runs the remaining handlers of the chain; Abort() stops the chain after the current one. A
  // deferred request's chain has ended already: its answer, written on another thread, leaves
  // the chain's state alone.
  void Next();
  void Abort() {
    if (!deferred_) index_ = chain_.size();
  }
  bool IsAborted() const { return deferred_ || index_ >= chain_.size(); }

  // Sets the response; the last call wins. The response is sent when the chain has run, or, after
  // Defer, when the handler finishes it.
  void Write(int status, std::string content_type, std::string body);
  void SetHeader(const std::string& name, const std::string& value);
  Response& response() { return response_; }

  // Answers later, from any thread: the chain ends after the calling handler without sending,
  // and the answer goes out when the returned handle's Finish runs. For handlers that wait on something (a driver) without
  // holding a worker thread meanwhile. The context lives as long as the handle.
  Later Defer();
  bool Deferred() const { return deferred_; }
  // Runs `hook` on the answer just before it is sent (deferred or not); the last added runs
  // first. Middleware that rewrites answers (compression) uses this instead of code after Next().
  void OnAnswer(HandlerFunc hook) { on_answer_.push_back(std::move(hook)); }
  // Runs the answer hooks and sends the response; only the first call sends.
  void Send();

 private:
  std::shared_ptr<Exchange> exchange_;
  base::Context ctx_;
  std::string path_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::any> keys_;
  std::vector<HandlerFunc> chain_;
  size_t index_ = 0;
  Response response_;
  Reply reply_;
  bool deferred_ = false;
  std::vector<HandlerFunc> on_answer_;
  std::once_flag sent_;
};

class Engine {
 public:
  // Middleware run in the order added, before the route's handler.
  void Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }
  // A route: `pattern` may hold ":name" segments and a final "*name" segment.
  void Handle(std::string method, std::string pattern, HandlerFunc handler);
  // Answer for requests no route matches (also a known path under another method).
  void NoRoute(HandlerFunc handler) { no_route_ = std::move(handler); }
  // Routes served before and without any middleware (profiling endpoints).
  void HandleBare(std::string method, std::string pattern, HandlerFunc handler);

  // Serves one request; suitable as the server's Handler. A path with a malformed percent-escape
  // is answered 400 before any route or middleware; an exception that escapes every middleware
  // (a bare route) becomes a plain 500 so that every request is answered. Every answer is
  // counted by route template (request_metrics.h).
  void Serve(std::shared_ptr<Exchange> exchange, const Reply& reply) const;
  // True when a route matches the request's method and path: only then is its body worth reading
  // (suitable as the server's BodyFilter). The answers without a route need no body.
  bool Routes(const Request& head) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;  // as registered: the label of its requests in the metrics
    std::vector<std::string> segments;
    HandlerFunc handler;
    bool bare = false;
  };
  const Route* Match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>* params) const;

  std::vector<HandlerFunc> middleware_;
  std::vector<Route> routes_;
  HandlerFunc no_route_;
};

// Decodes %XX escapes (and '+' as blank when `plus_as_space`); nullopt when malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

}  // namespace http
