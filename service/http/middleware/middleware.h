// The HTTP middlewares of the platform, installed by the host in this order: trace, recovery,
// localisation, cross-origin, the service's own (token), compression; and the no-route answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "service/auth/auther.h"
#include "service/http/engine.h"

namespace httpmw {

// A predicate over a request: true skips the middleware for it.
using Skipper = std::function<bool(const http::Context&)>;

// True for every request whose path does not begin with one of `prefixes`.
Skipper AllowPathPrefixNoSkipper(std::vector<std::string> prefixes);

// True when one of `skippers` holds for the request.
bool SkipHandler(const http::Context& c, const std::vector<Skipper>& skippers);

// Gives each request a trace id: the header `X-Request-Id` when set, else a new one. The id goes
// into the request's context (logged as `trace_id`) and the answer header `X-Trace-Id`.
http::HandlerFunc TraceMiddleware(std::vector<Skipper> skippers);

// Answers an exception that escapes a later handler with 500 (code 500), after one error line
// "[panic]: <what>" whose field `stack` lists the frames where it was thrown.
http::HandlerFunc RecoveryMiddleware();

// Loads the message catalogue of `locale_dir` (one "<language tag>.yaml" per language) and
// gives each request its language: the query parameter `lang`, else the best match of the
// header `Accept-Language`, else Chinese, the catalogue's default language (the first language
// when there is no Chinese file). Fails when the directory cannot be read or
// holds a file that is no language tag or no message file.
errors::Result<http::HandlerFunc> I18nLocalize(const std::string& locale_dir);

// 404, code 100030003, "未找到请求路由".
http::HandlerFunc NoRouteHandler();

// Cross-origin requests: requests with an `Origin` from `AllowOrigins` ("*": any) get the
// allowing headers, preflight requests (OPTIONS) are answered 204 at once, other origins 403.
struct CorsSettings {
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;  // seconds
};
http::HandlerFunc CorsMiddleware(CorsSettings settings);

// Compresses answers with gzip (level 9) for clients that accept it, except paths that end in
// one of `ExcludedExtensions` (".png") or begin with one of `ExcludedPaths`.
struct GzipSettings {
  std::vector<std::string> ExcludedExtensions;
  std::vector<std::string> ExcludedPaths;
};
http::HandlerFunc GzipMiddleware(GzipSettings settings);

// Checks the request's token when it has one (anonymous requests pass): a token that does not
// verify is answered with its error (401). A token of type "spm" is exchanged for a "project"
// token of `root_user` for the request's project, which replaces the `Authorization` header.
// Other tokens pass unchanged unless `check_project` is set.
struct TokenOptions {
  // Refuse, with 401 and the texts of the gRPC side, a "project" token whose project is not the
  // request's (`x-request-project`, "default" when absent): "元数据中项目id与认证中项目id不一致";
  // and a token of an unknown type: "未知token类型". Requests without token are refused too
  // (401, 100010002, "无效令牌或者签名方法"), but for the paths that begin with one of
  // `open_prefixes` (the documentation).
  bool check_project = false;
  std::vector<std::string> open_prefixes;
};
http::HandlerFunc TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string root_user,
                                  std::vector<Skipper> skippers, TokenOptions options = {});

}  // namespace httpmw
