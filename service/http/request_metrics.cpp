// The HTTP request counter.
#include "service/http/request_metrics.h"

#include "service/metrics/registry.h"

namespace http {
namespace {

metrics::Family<metrics::Counter>& Requests() {
  static auto& family = metrics::Default().AddCounter(
      "driver_http_requests_total", "HTTP requests answered, by route template, method and status.",
      {"route", "method", "status"});
  return family;
}

}  // namespace

Reply CountAnswers(Reply reply, const std::string& route, const Request& request) {
  // Beast keeps the text of a method it does not know: that text comes from the client.
  std::string method = request.method() == boost::beast::http::verb::unknown
                           ? "other"
                           : std::string(request.method_string());
  return [reply = std::move(reply), route, method = std::move(method)](Response res) {
    Requests().With({route, method, std::to_string(res.result_int())}).Inc();
    reply(std::move(res));
  };
}

}  // namespace http
