// The simulated operation backend's answers: the driver catalogue, installations and their
// progress, the service list and service removal. Every request must carry `plainText` and a
// `signature` of it that verifies against the backend's public key (SHA-512, PKCS#1 v1.5).
//
// Fixture keys (all optional):
//   "drivers":     [DriverInfo, ..]                     GET    /api/backend/driver
//   "installInfo": {"<id>": InstallInfo}                GET    /api/backend/installInfo/<id>
//                                                       POST   /api/backend/driver/install
//   "services":    {"runEnv": "docker", "services": [{"name","state"}]}
//                                                       GET    /api/backend/service
//                                                       DELETE /api/backend/driver/<name>
//   "errors":      [{"method": "GET", "path": "/api/backend/driver", "status": 404,
//                    "error": {"code": 1, "message": ".."}  or  "body": "raw text"}]
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace backendsim {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;  // decoded
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
};

// "%XX" and "+" decoded.
std::string Unescape(const std::string& s);
// The decoded parameters of a query string.
std::map<std::string, std::string> ParseQuery(const std::string& query);

class Backend {
 public:
  Backend(nlohmann::json fixture, std::string public_key_pem, std::string plain_text)
      : data_(std::move(fixture)),
        public_key_(std::move(public_key_pem)),
        plain_text_(std::move(plain_text)) {}

  // Answers one request; `verified` tells whether its signature verified.
  Answer Handle(const Request& req, bool* verified);

 private:
  bool Verify(const Request& req);
  Answer Route(const Request& req);

  std::mutex mu_;  // guards data_, next_id_
  nlohmann::json data_;
  const std::string public_key_;
  const std::string plain_text_;  // empty: any plain text that verifies
  int64_t next_id_ = 0;
};

}  // namespace backendsim
