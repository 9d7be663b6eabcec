// Route matching and the middleware chain.
#include "service/http/engine.h"

#include <exception>

#include <boost/beast/http.hpp>

#include "service/http/request_metrics.h"

namespace http {
namespace {

// Matches a request to a route, runs middleware and handler over one shared Context, and sends the
// response they leave in it. Serve decodes the path, takes the first registered route that fits,
// and builds the chain that Context::Next walks. The response goes out once the chain has run,
// unless Defer handed out a Later, whose Finish or last release sends it instead. Routes and
// middleware are read without a lock and Match returns a pointer into the route list, so
// registration has to be complete before serving starts.
std::string_view RawPath(const Request& request) {
  auto raw = request.target();
  std::string_view target(raw.data(), raw.size());
  return target.substr(0, target.find('?'));
}

Response PlainResponse(unsigned version, boost::beast::http::status status) {
  Response res{status, version};
  res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(boost::beast::http::obsolete_reason(status));
  return res;
}

// Empty pieces are dropped: "/a//b/" and "/a/b" both give {"a", "b"}, and "/" gives an empty list.
// Match relies on no segment being empty when it reads the first character.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both hex digits must exist: "%4" is rejected, while "%41" yields 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = Hex(text[i + 1]), lo = Hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ctx_ is initialised from exchange_, not from the parameter, which has been moved from by then;
// this needs exchange_ to stay declared before ctx_.
Context::Context(std::shared_ptr<Exchange> exchange, std::vector<HandlerFunc> chain, Reply reply)
    : exchange_(std::move(exchange)),
      ctx_(exchange_->ctx),
      chain_(std::move(chain)),
      reply_(std::move(reply)) {
  std::string_view raw = RawPath(exchange_->request);
  path_ = PercentDecode(raw, false).value_or(std::string(raw));
  response_.version(exchange_->request.version());
  response_.result(boost::beast::http::status::ok);
}

// The query is split before decoding, so an escaped "&" or "=" stays part of its key or value. The
// first matching key wins: "a=1&a=2" gives "1" for a. A pair whose key is malformed is skipped,
// and a malformed value reads as "".
std::string Context::Query(const std::string& name) const {
  auto raw = exchange_->request.target();
  std::string_view target(raw.data(), raw.size());
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (key && *key == name) {
      if (eq == std::string_view::npos) return "";
      return PercentDecode(pair.substr(eq + 1), true).value_or("");
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

std::string Context::Header(const std::string& name) const {
  auto it = exchange_->request.find(name);
  return it == exchange_->request.end() ? "" : std::string(it->value());
}

std::string Context::ClientIP() const {
  const std::string& peer = exchange_->peer;
  if (!peer.empty() && peer.front() == '[') return peer.substr(1, peer.find(']') - 1);
  return peer.substr(0, peer.rfind(':'));
}

std::string Context::Method() const { return std::string(exchange_->request.method_string()); }

void Context::SetRequestHeader(const std::string& name, const std::string& value) {
  exchange_->request.set(name, value);
}

std::string Context::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? "" : it->second;
}

// The pointer refers to the entry inside keys_, so a later Set of the same key changes the value
// behind it.
const std::any* Context::Get(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Context::Next() {
  while (!deferred_ && index_ < chain_.size()) {
    // The index moves on before the call, so a nested Next() starts at the following handler, and
    // this loop finds nothing left when it returns. A handler that returns without calling Next()
    // does not stop the chain; only Abort() or Defer() does.
    size_t current = index_++;
    chain_[current](*this);
  }
}

void Context::Write(int status, std::string content_type, std::string body) {
  response_.result(static_cast<unsigned>(status));
  response_.set(boost::beast::http::field::content_type, content_type);
  response_.body() = std::move(body);
}

void Context::SetHeader(const std::string& name, const std::string& value) {
  response_.set(name, value);
}

struct Later::State {
  std::mutex mu;  // guards c
  std::shared_ptr<Context> c;
  base::Context ctx;
  // Hands the Context out once; later callers get null, which is how repeated or concurrent Finish
  // calls and the destructor know that the answer is taken.
  std::shared_ptr<Context> Take() {
    std::lock_guard lock(mu);
    return std::exchange(c, nullptr);
  }
  ~State() {
    if (!c) return;
    // Nobody finished the answer: send a plain 500 rather than leave the client waiting.
    c->response() = PlainResponse(c->response().version(),
                                  boost::beast::http::status::internal_server_error);
    c->Send();
  }
};

Later Context::Defer() {
  deferred_ = true;
  auto state = std::make_shared<Later::State>();
  // shared_from_this needs a Context owned by a shared_ptr, as Serve creates it. This reference
  // keeps it alive after Serve returns.
  state->c = shared_from_this();
  // Stored separately so that Later::ctx() still works after Take() has emptied c; a set_ctx after
  // this point does not reach it.
  state->ctx = ctx_;
  return Later(std::move(state));
}

void Context::Send() {
  std::call_once(sent_, [this] {
    for (auto it = on_answer_.rbegin(); it != on_answer_.rend(); ++it) {
      try {
        (*it)(*this);
      } catch (...) {
        // A hook that fails leaves the answer as it was.
      }
    }
    reply_(std::move(response_));
  });
}

void Later::Finish(const std::function<void(Context&)>& write) const {
  // Take() releases the mutex before `write` runs, so a slow writer does not block another Finish,
  // which returns without writing.
  auto c = state_->Take();
  if (!c) return;
  try {
    write(*c);
  } catch (...) {
    c->response() = PlainResponse(c->response().version(),
                                  boost::beast::http::status::internal_server_error);
  }
  c->Send();
}

const base::Context& Later::ctx() const { return state_->ctx; }

void Engine::Handle(std::string method, std::string pattern, HandlerFunc handler) {
  // Split before the initialiser below moves `pattern` away.
  auto segments = SplitPath(pattern);
  routes_.push_back(
      {std::move(method), std::move(pattern), std::move(segments), std::move(handler), false});
}

void Engine::HandleBare(std::string method, std::string pattern, HandlerFunc handler) {
  auto segments = SplitPath(pattern);
  routes_.push_back(
      {std::move(method), std::move(pattern), std::move(segments), std::move(handler), true});
}

// Registration order decides between overlapping routes: with "/a/:id" added before "/a/b", a
// request for "/a/b" takes the first, with id = "b". `params` is written only on a match, so
// captures from a failed attempt are discarded.
const Engine::Route* Engine::Match(const std::string& method, const std::string& path,
                                   std::map<std::string, std::string>* params) const {
  auto segments = SplitPath(path);
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    std::map<std::string, std::string> found;
    size_t i = 0;
    bool ok = true;
    for (; i < route.segments.size() && ok; ++i) {
      const std::string& want = route.segments[i];
      if (want[0] == '*') {
        std::string rest;
        for (size_t j = i; j < segments.size(); ++j) rest += "/" + segments[j];
        found[want.substr(1)] = rest.empty() ? "/" : rest;
        i = route.segments.size();
        break;
      }
      if (i >= segments.size())
        ok = false;
      else if (want[0] == ':')
        found[want.substr(1)] = segments[i];
      else
        ok = want == segments[i];
    }
    // Without a final wildcard the lengths must agree, else the route "/a" would accept "/a/b",
    // since the loop only checks the route's own segments.
    bool wildcard = !route.segments.empty() && route.segments.back()[0] == '*';
    if (ok && (wildcard || segments.size() == route.segments.size())) {
      *params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

bool Engine::Routes(const Request& head) const {
  auto path = PercentDecode(RawPath(head), false);
  std::map<std::string, std::string> params;
  // A malformed path counts as unrouted; Serve answers it without needing the body.
  return path && Match(std::string(head.method_string()), *path, &params) != nullptr;
}

void Engine::Serve(std::shared_ptr<Exchange> exchange, const Reply& sent) const {
  unsigned version = exchange->request.version();
  // Decoding comes before splitting, so "/a%2Fb" is matched as the two segments a and b.
  auto path = PercentDecode(RawPath(exchange->request), false);
  if (!path) {
    return CountAnswers(sent, kUnmatchedRoute, exchange->request)(
        PlainResponse(version, boost::beast::http::status::bad_request));
  }
  std::map<std::string, std::string> params;
  const Route* route = Match(std::string(exchange->request.method_string()), *path, &params);
  // Built before `exchange` is moved into the Context below, because it still reads the request.
  Reply reply = CountAnswers(sent, route ? route->pattern : kUnmatchedRoute, exchange->request);
  std::vector<HandlerFunc> chain;
  // An unmatched request still passes through the middleware; only a bare route skips it.
  if (!(route && route->bare)) chain = middleware_;
  if (route)
    chain.push_back(route->handler);
  else if (no_route_)
    chain.push_back(no_route_);
  auto c = std::make_shared<Context>(std::move(exchange), std::move(chain), reply);
  c->params() = std::move(params);
  try {
    c->Next();
  } catch (...) {
    if (c->Deferred()) return;  // the handle answers (a 500 if it is dropped unfinished)
    return reply(PlainResponse(version, boost::beast::http::status::internal_server_error));
  }
  // For a deferred request the local reference ends here, and the Later's state holds the Context
  // until the answer is sent.
  if (!c->Deferred()) c->Send();
}

}  // namespace http
