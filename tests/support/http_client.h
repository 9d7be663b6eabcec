// A small blocking HTTP client for end-to-end tests (libcurl).
#pragma once

#include <map>
#include <string>

namespace testsupport {

struct HttpResponse {
  long status = 0;  // 0 when the request failed at the transport level
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;
};

HttpResponse HttpRequest(const std::string& method, const std::string& url,
                         const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {},
                         long timeout_ms = 10000);

}  // namespace testsupport
