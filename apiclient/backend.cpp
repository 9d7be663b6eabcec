// Signed HTTP requests to the operation backend with libcurl.
#include "apiclient/backend.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "apiclient/io.h"
#include "base/json.h"
#include "service/util/rsa.h"

namespace apiclient {
namespace {

// Signs the agreed text, sends it with one HTTP request through libcurl and sorts the outcome into
// an answer or a classified failure. SendBackend drives everything: it signs first, adds the
// signature parameters to the query, lets BuildURL order and escape them, collects the body during
// the transfer and then looks at the status. A status outside 200 to 204 sends the body to
// ErrorAnswer. Each call has its own curl handle; the one-time libcurl initialisation is what
// calls share.
BackendFailure Failure(BackendFailure::Kind kind, errors::Error err, long status = 0) {
  BackendFailure f;
  f.kind = kind;
  f.err = std::move(err);
  f.status = status;
  return f;
}

// call_once makes concurrent first requests wait for a single initialisation, which must be
// finished before a handle is created.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Escape(CURL* curl, const std::string& s) {
  char* out = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string escaped = out ? out : "";
  curl_free(out);
  return escaped;
}

// libcurl may deliver a body in several pieces, so each is appended; returning a number other than
// size * n would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// "<scheme>://<host><path>?k=v&..." with keys in order and values percent-escaped.
std::string BuildURL(CURL* curl, const BackendSettings& s, const std::string& path,
                     QueryParams params) {
  std::string url = BackendBaseURL(s) + path;
  // Equal keys keep the caller's order because the sort is stable: b=2, a=1, b=1 becomes
  // a=1&b=2&b=1.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // A path that already has a query is extended: "/x?y=1" plus a=2 gives "/x?y=1&a=2".
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    url += sep + Escape(curl, k) + "=" + Escape(curl, v);
    sep = '&';
  }
  return url;
}

// The backend's error body {"error":{"code":..,"message":..}} as a kAnswer failure, or kDecode.
BackendFailure ErrorAnswer(long status, const std::string& body) {
  auto doc = base::ParseJSON(body);  // under the nesting limit of outside documents
  if (!doc) return Failure(BackendFailure::Kind::kDecode, doc.error(), status);
  try {
    // at() throws when the body is not an object or has no "error"; the catch below makes that
    // kDecode.
    const auto& item = doc->at("error");
    BackendFailure f;
    f.kind = BackendFailure::Kind::kAnswer;
    f.status = status;
    // An absent or null code leaves f.code at 0. contains() has to come first, since operator[] on
    // a const object requires the key to exist.
    if (item.contains("code") && !item["code"].is_null()) {
      // A code that is no 64-bit whole number makes the body undecodable, as a wrong type would.
      auto code = JSONInt64(item["code"]);
      if (!code) {
        return Failure(BackendFailure::Kind::kDecode,
                       errors::Error::New("error.code is not a 64-bit whole number"), status);
      }
      f.code = *code;
    }
    f.message = item.contains("message") && !item["message"].is_null()
                    ? item["message"].get<std::string>()
                    : "";
    f.err = errors::Error::New(f.message);
    return f;
  } catch (const std::exception& e) {
    return Failure(BackendFailure::Kind::kDecode, errors::Error::New(e.what()), status);
  }
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  // unsigned char keeps bytes above 127 in the range std::isalnum accepts; "a/b" becomes "a%2Fb".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string BackendBaseURL(const BackendSettings& settings) {
  return fmt::format("{}://{}", settings.Schema.empty() ? kDefaultBackendSchema : settings.Schema,
                     settings.Host.empty() ? kDefaultBackendHost : settings.Host);
}

std::expected<BackendAnswer, BackendFailure> SendBackend(
    const BackendSettings& settings, const std::string& method, const std::string& path,
    const QueryParams& query, const std::optional<nlohmann::json>& body) {
  auto signature = util::SignatureRSA(settings.PlainText, settings.SigningKey);
  if (!signature) return std::unexpected(Failure(BackendFailure::Kind::kSign, signature.error()));

  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return std::unexpected(Failure(BackendFailure::Kind::kTransport,
                                   errors::Error::New("curl: cannot create a handle")));
  }
  QueryParams params = query;
  params.emplace_back("plainText", settings.PlainText);
  params.emplace_back("signature", *signature);
  std::string url = BuildURL(curl.get(), settings, path, std::move(params));

  // libcurl does not copy the POSTFIELDS data, and Collect writes into answer, so both strings
  // must live until the transfer ends.
  std::string payload, answer;
  struct curl_slist* headers = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_owner(nullptr,
                                                                           curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Sets only the verb: with a body, POSTFIELDS makes libcurl run a POST transfer, and this keeps
  // a "PUT" a PUT on the wire.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  // A HEAD answer has no body; without NOBODY libcurl would wait for the one its headers announce.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (body) {
    payload = base::WriteJSON(*body);
    headers = curl_slist_append(headers, "Content-Type: application/json");
    header_owner.reset(headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    return std::unexpected(
        Failure(BackendFailure::Kind::kTransport,
                errors::Error::Newf("{} {}: {}", method, path, curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed by default, so a 302 goes to ErrorAnswer just as a 404 does.
  if (status >= 200 && status <= 204) return BackendAnswer{status, std::move(answer)};
  return std::unexpected(ErrorAnswer(status, answer));
}

}  // namespace apiclient
