// Skip predicates, the trace middleware and the no-route answer.
#include "errors/codes.h"
#include "errors/response_error.h"
#include "service/http/helpers.h"
#include "service/http/middleware/middleware.h"
#include "service/http/trace_id.h"

namespace httpmw {

// Holds the skip predicates, the step that gives a request its trace id, and the 404 handler.
// TraceMiddleware asks SkipHandler first, so a skipped request gets neither the context id nor the
// answer header; an empty skipper list skips nothing.
bool SkipHandler(const http::Context& c, const std::vector<Skipper>& skippers) {
  for (const auto& skip : skippers) {
    if (skip(c)) return true;
  }
  return false;
}

// Compares plain text, not path segments: the prefix "/api" also covers "/apis". With no prefixes
// at all, every request is skipped.
Skipper AllowPathPrefixNoSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const http::Context& c) {
    for (const auto& prefix : prefixes) {
      if (c.path().compare(0, prefix.size(), prefix) == 0) return false;
    }
    return true;
  };
}

http::HandlerFunc TraceMiddleware(std::vector<Skipper> skippers) {
  return [skippers = std::move(skippers)](http::Context& c) {
    if (SkipHandler(c, skippers)) return;
    std::string trace_id = c.Header("X-Request-Id");
    if (trace_id.empty()) trace_id = http::NewTraceID();
    c.set_ctx(http::WithTraceID(c.ctx(), trace_id));
    c.SetHeader("X-Trace-Id", trace_id);
  };
}

http::HandlerFunc NoRouteHandler() {
  return [](http::Context& c) {
    http::ResError(c, errors::NewResponse(404, errors::kCodeNoRoute, nlohmann::json::object(),
                                          errors::kMsgNoRoute));
  };
}

}  // namespace httpmw
