// Access token cache and per-call credential.
#include "apiclient/auth.h"

#include <chrono>
#include <stdexcept>

#include "api/api.pb.h"
#include "api/platform.pb.h"
#include "apiclient/errors.h"
#include "apiclient/io.h"
#include "base/json.h"

namespace apiclient {

// Obtains an access token with the configured key pair, keeps it until its expiry second and hands
// it to outgoing calls through a credential function. The credential asks AccessToken, which
// either answers from the cache or runs Fetch against one of the two token services, whose JSON
// answer from_json reads. SetClients has to run before a fetch can succeed, and the mutex stays
// held during one.
void from_json(const nlohmann::json& j, Token& t) {
  t.tokenType = j.at("tokenType").get<std::string>();
  // A number outside the 64-bit range is refused, not converted to an arbitrary expiry.
  auto expires = JSONInt64(j.at("expiresAt"));
  if (!expires) throw std::out_of_range("expiresAt is not a 64-bit whole number of seconds");
  t.expiresAt = *expires;
  t.accessToken = j.at("accessToken").get<std::string>();
}

void Auth::SetClients(std::weak_ptr<SubClient> spm, std::weak_ptr<SubClient> core) {
  std::lock_guard lock(mu_);
  spm_ = std::move(spm);
  core_ = std::move(core);
}

errors::Result<std::string> Auth::AccessToken(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // With expiresAt 1000, second 999 still uses the cache and second 1000 fetches.
  if (has_token_ && now < token_.expiresAt) return token_.accessToken;
  auto fetched = Fetch(ctx);
  if (!fetched) return errors::Fail(fetched.error());
  // Reached only after a successful fetch, so a failure leaves the cache as it was and the next
  // call tries again.
  token_ = std::move(*fetched);
  has_token_ = true;
  return token_.accessToken;
}

errors::Result<Token> Auth::Fetch(const base::Context& ctx) {
  std::shared_ptr<SubClient> client;
  const char* method = nullptr;
  MD md;
  if (cfg_.Type == "tenant") {
    // lock() gives null both before SetClients and once the sub-client is gone; the test below
    // turns either into an error.
    client = spm_.lock();
    method = kSpmGetToken;
  } else if (cfg_.Type == "project") {
    client = core_.lock();
    method = kCoreGetToken;
    md = Pairs({{kProjectKey, cfg_.ProjectId}});
  } else {
    return errors::Fail(ResponseError{"未知ak、sk类型", {}});
  }
  if (!client) return errors::Fail(ResponseError{"获取客户端错误,客户端是空", {}});
  auto conn = client->Connection();
  if (!conn) {
    return errors::Fail(ResponseError{"获取客户端错误," + conn.error().Text(), {}});
  }
  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::Response reply;
  // The caller's own outgoing metadata belongs to its call, not to the token request.
  grpc::Status st = client->Invoke(**conn, ctx, method, md, req, &reply, false);
  if (!st.ok()) return errors::Fail(ResponseError{"请求错误, " + StatusText(st), {}});
  if (!reply.status()) {
    return errors::Fail(
        ResponseError{fmt::format("响应不成功, {} {}", reply.info(), reply.detail()), {}});
  }
  auto doc = base::ParseJSON(reply.result());
  if (!doc) {
    return errors::Fail(
        ResponseError{fmt::format("解析 token 请求结果错误, {}", doc.error().Text()), {}});
  }
  // get<Token>() runs from_json, which throws on a missing key, a wrong type or an unusable
  // expiry; the catch keeps that inside the Result.
  try {
    return doc->get<Token>();
  } catch (const std::exception& e) {
    return errors::Fail(ResponseError{fmt::format("解析 token 请求结果错误, {}", e.what()), {}});
  }
}

Credential Auth::NewCredential(std::weak_ptr<Auth> weak) {
  return [weak](const base::Context& ctx, std::string_view method, MD& md) -> errors::Status {
    if (method.empty()) return errors::Fail(ResponseError{"客户端上下文错误", {}});
    // If the credential ran for a token request without this exit, AccessToken would lock mu_
    // again on the thread that already holds it during Fetch.
    if (method == kSpmGetToken || method == kCoreGetToken) return {};
    if (!First(md, kAuthorizationKey).empty()) return {};  // the caller's token is forwarded
    auto auth = weak.lock();
    if (!auth) return errors::Fail(ResponseError{"客户端上下文错误", {}});
    auto token = auth->AccessToken(ctx);
    if (!token) return errors::Fail(token.error());
    md[kAuthorizationKey] = {*token};
    return {};
  };
}

}  // namespace apiclient
