// Signed requests to the operation backend, the platform service that packages, installs and runs
// driver programs. Every request carries `plainText` (the agreed text) and `signature` (its RSA
// signature, raw bytes percent-escaped in the query); bodies are JSON; each request uses its own
// HTTP client with an overall timeout of 60 seconds, whatever the caller's context says.
//
//   apiclient::BackendSettings s{cfg.Operation.Schema, cfg.Operation.Host,
//                                cfg.Operation.SigningKey, cfg.Operation.PlainText};
//   auto list = apiclient::BackendRequest<std::vector<DriverInfo>>(
//       s, "GET", "/api/backend/driver", {{"projectId", project}});
//   if (!list) switch (list.error().kind) { ... }   // each caller maps the class to its code
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "errors/error.h"

namespace apiclient {

// Backend address when `Host` is empty, and the scheme when `Schema` is empty.
inline constexpr char kDefaultBackendHost[] = "operation-backend:10088";
inline constexpr char kDefaultBackendSchema[] = "http";
inline constexpr auto kBackendTimeout = std::chrono::seconds(60);

struct BackendSettings {
  std::string Schema;      // "http" when empty
  std::string Host;        // kDefaultBackendHost when empty
  std::string SigningKey;  // PEM text of the PKCS#1 RSA private key
  std::string PlainText;   // the text agreed with the backend
  std::chrono::milliseconds Timeout = kBackendTimeout;
};

// Why a backend request did not produce its answer.
struct BackendFailure {
  enum class Kind {
    kSign,       // the plain text could not be signed; nothing was sent
    kTransport,  // not sent or no answer (unreachable, timeout)
    kDecode,     // an answer that does not decode: a success body, or an error body
    kAnswer,     // the backend answered with an error body; `message` is its error.message
  };
  Kind kind = Kind::kTransport;
  errors::Error err;    // the cause; for kAnswer a plain error with the backend's message
  long status = 0;      // the HTTP status when an answer arrived
  int64_t code = 0;     // kAnswer: error.code
  std::string message;  // kAnswer: error.message
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The raw answer of a successful request (status 200 to 204).
struct BackendAnswer {
  long status = 0;
  std::string body;
};

// "<scheme>://<host>" of the backend: `Schema` or "http", `Host` or kDefaultBackendHost.
std::string BackendBaseURL(const BackendSettings& settings);

// A path segment with every byte outside the unreserved set percent-escaped, so that an id or a
// name never changes the path or adds query parameters.
std::string EscapePathSegment(std::string_view s);

// Sends one signed request: `path` is appended to "<scheme>://<host>"; `query` adds parameters
// besides `plainText` and `signature`; `body` is sent as JSON when given.
std::expected<BackendAnswer, BackendFailure> SendBackend(
    const BackendSettings& settings, const std::string& method, const std::string& path,
    const QueryParams& query = {}, const std::optional<nlohmann::json>& body = std::nullopt);

// SendBackend, then the answer's JSON decoded into T (a failure is kDecode).
template <typename T>
std::expected<T, BackendFailure> BackendRequest(
    const BackendSettings& settings, const std::string& method, const std::string& path,
    const QueryParams& query = {}, const std::optional<nlohmann::json>& body = std::nullopt) {
  auto answer = SendBackend(settings, method, path, query, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto undecodable = [&](std::string text) {
    BackendFailure f;
    f.kind = BackendFailure::Kind::kDecode;
    f.err = errors::Error::New(std::move(text));
    f.status = answer->status;
    return std::unexpected(std::move(f));
  };
  // Parsed under the nesting limit of outside documents.
  auto doc = base::ParseJSON(answer->body);
  if (!doc) return undecodable(doc.error().Text());
  try {
    return doc->get<T>();
  } catch (const std::exception& e) {
    return undecodable(e.what());
  }
}

}  // namespace apiclient
