// The HTTP token middleware.
#include "service/http/helpers.h"
#include "service/http/middleware/middleware.h"

namespace httpmw {

http::HandlerFunc TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string root_user,
                                  std::vector<Skipper> skippers) {
  return [auther = std::move(auther), root_user = std::move(root_user),
          skippers = std::move(skippers)](http::Context& c) {
    if (SkipHandler(c, skippers)) return;
    std::string project = http::GetProjectID(c);
    std::string token = http::GetToken(c);
    // Anonymous requests pass; the operations that need a user ask the verifier themselves.
    if (token.empty()) return;
    auto owner = auther->ParseUserID(c.ctx(), token);
    if (!owner) return http::ResError(c, owner.error());
    if (owner->custom.TokenType == auth::kTokenTypeSPM) {
      auto issued = auther->GenerateToken(c.ctx(), {auth::kTokenTypeProject}, project, root_user);
      if (!issued) return http::ResError(c, issued.error());
      c.SetRequestHeader("Authorization", issued->GetTokenType() + " " + issued->GetAccessToken());
    }
  };
}

}  // namespace httpmw
