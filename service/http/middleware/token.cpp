// The HTTP token middleware.
#include "errors/codes.h"
#include "service/http/helpers.h"
#include "service/http/middleware/middleware.h"

namespace httpmw {
namespace {

// The refusals of the project check: the gRPC side's texts, answered 401.
void Refuse(http::Context& c, const char* text) {
  http::ResError(c, errors::Error::New(text), 401);
}

// Whether the request's path begins with one of `prefixes`.
bool OpenPath(const http::Context& c, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (c.path().compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

}  // namespace

http::HandlerFunc TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string root_user,
                                  std::vector<Skipper> skippers, TokenOptions options) {
  return [auther = std::move(auther), root_user = std::move(root_user),
          skippers = std::move(skippers), options](http::Context& c) {
    if (SkipHandler(c, skippers)) return;
    std::string project = http::GetProjectID(c);
    std::string token = http::GetToken(c);
    // Anonymous requests pass unless projects are checked; the operations that need a user ask
    // the verifier themselves.
    if (token.empty()) {
      if (options.check_project && !OpenPath(c, options.open_prefixes)) {
        http::ResError(c, errors::ErrTokenInvalid());
      }
      return;
    }
    auto owner = auther->ParseUserID(c.ctx(), token);
    if (!owner) return http::ResError(c, owner.error());
    const std::string& type = owner->custom.TokenType;
    if (type == auth::kTokenTypeSPM) {
      auto issued = auther->GenerateToken(c.ctx(), {auth::kTokenTypeProject}, project, root_user);
      if (!issued) return http::ResError(c, issued.error());
      c.SetRequestHeader("Authorization", issued->GetTokenType() + " " + issued->GetAccessToken());
      return;
    }
    if (!options.check_project) return;
    if (type != auth::kTokenTypeProject) return Refuse(c, "未知token类型");
    if (project != owner->project_id) return Refuse(c, "元数据中项目id与认证中项目id不一致");
  };
}

}  // namespace httpmw
