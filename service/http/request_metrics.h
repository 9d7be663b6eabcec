// driver_http_requests_total{route,method,status}: every answer the engine sends, by the route
// template that matched (never the raw path), the method and the status. Requests no route
// matches count under kUnmatchedRoute; methods HTTP does not define count as "other".
#pragma once

#include <string>

#include "service/http/server.h"

namespace http {

inline constexpr char kUnmatchedRoute[] = "unmatched";

// `reply`, counting the answer it sends.
Reply CountAnswers(Reply reply, const std::string& route, const Request& request);

}  // namespace http
