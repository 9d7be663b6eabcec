// The cross-origin middleware.
#include <algorithm>
#include <cctype>

#include "service/http/middleware/middleware.h"

namespace httpmw {
namespace {

// Decides cross-origin requests before the handlers run. The settings are turned into header texts
// once, when the middleware is built, and the returned handler only compares the request's Origin
// with the allowed list. An origin off the list ends the chain with 403, an allowed preflight ends
// it with 204, and other requests go on with the allowing headers already set.
std::string Join(const std::vector<std::string>& items, bool upper) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    std::string text = item;
    if (upper) {
      std::transform(text.begin(), text.end(), text.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    }
    out += text;
  }
  return out;
}

}  // namespace

http::HandlerFunc CorsMiddleware(CorsSettings settings) {
  bool any_origin = std::find(settings.AllowOrigins.begin(), settings.AllowOrigins.end(), "*") !=
                    settings.AllowOrigins.end();
  // Upper-cased because the method names a browser compares are case-sensitive: {"get", "post"}
  // becomes "GET,POST".
  std::string methods = Join(settings.AllowMethods, true);
  std::string headers = Join(settings.AllowHeaders, false);
  return [settings = std::move(settings), any_origin, methods, headers](http::Context& c) {
    std::string origin = c.Header("Origin");
    if (origin.empty()) return;  // not a cross-origin request
    bool allowed = any_origin ||
                   std::find(settings.AllowOrigins.begin(), settings.AllowOrigins.end(), origin) !=
                       settings.AllowOrigins.end();
    if (!allowed) {
      c.Write(403, "text/plain; charset=utf-8", "");
      return c.Abort();
    }
    // With every origin allowed the answer says "*", which browsers never combine with
    // credentials: naming the caller's origin would open credentialed requests to any site.
    c.SetHeader("Access-Control-Allow-Origin", any_origin ? "*" : origin);
    // The answer now depends on the caller's origin, so a shared cache must not reuse it for
    // another one; insert keeps Vary values already present.
    if (!any_origin) c.response().insert("Vary", "Origin");
    if (settings.AllowCredentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (c.Method() != "OPTIONS") return;
    if (!methods.empty()) c.SetHeader("Access-Control-Allow-Methods", methods);
    if (!headers.empty()) c.SetHeader("Access-Control-Allow-Headers", headers);
    // Zero or less leaves the header out, so the browser's own default lifetime applies.
    if (settings.MaxAge > 0) c.SetHeader("Access-Control-Max-Age", std::to_string(settings.MaxAge));
    c.Write(204, "text/plain; charset=utf-8", "");
    c.Abort();
  };
}

}  // namespace httpmw
