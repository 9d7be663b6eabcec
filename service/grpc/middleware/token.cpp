// The gRPC token middleware.
#include "service/grpc/middleware/token.h"

#include "logger/logger.h"
#include "service/grpc/middleware/metadata.h"

namespace grpcmw {
namespace {

// Builds a middleware that runs the next handler when a skipper accepts the call or its token
// resolves to a permitted type, and otherwise returns an error in its place. Metadata is read
// through the context, so a replacement made further out is honoured. A project token passes on
// with the context unchanged, while an SPM token is swapped for a generated one that travels in a
// derived context.
std::unexpected<errors::Error> Refuse(const char* text) {
  return errors::Fail(errors::Error::New(text));
}

}  // namespace

Skipper AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const base::Context&, const UnaryCall& call) {
    for (const auto& prefix : prefixes) {
      // Only the first prefix.size() characters are compared, so a shorter method name does not
      // match, while an empty prefix matches every method.
      if (call.method.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  };
}

UnaryMiddleware TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string root_user,
                                std::vector<Skipper> skippers) {
  return [auther = std::move(auther), root_user = std::move(root_user),
          skippers = std::move(skippers)](const base::Context& ctx, UnaryCall& call,
                                          const UnaryHandler& next) -> errors::Status {
    // Skippers run before the metadata is read, so a call accepted here needs neither token nor
    // project.
    for (const auto& skip : skippers) {
      if (skip(ctx, call)) return next(ctx, call);
    }
    auto metadata = IncomingMetadata(ctx, call);
    if (!metadata) return Refuse("无法获取元数据");
    std::string token = FirstValue(*metadata, "authorization");
    std::string project = FirstValue(*metadata, "x-request-project");
    if (token.empty()) return Refuse("元数据中无Token认证信息");

    logger::WithContext(ctx).Debugf("grpc认证，元数据中项目id：{}", project);
    auto owner = auther->ParseUserID(ctx, token);
    if (!owner) return errors::Fail(owner.error());

    const std::string& type = owner->custom.TokenType;
    if (type == auth::kTokenTypeSPM) {
      auto issued = auther->GenerateToken(ctx, {auth::kTokenTypeProject}, project, root_user);
      if (!issued) return errors::Fail(issued.error());
      Metadata exchanged{{"x-request-project", project},
                         {"authorization", issued->GetAccessToken()}};
      return next(WithIncomingMetadata(ctx, std::move(exchanged)), call);
    }
    if (type == auth::kTokenTypeProject) {
      if (project.empty()) return Refuse("元数据中无项目id信息");
      if (project != owner->project_id) return Refuse("元数据中项目id与认证中项目id不一致");
      return next(ctx, call);
    }
    return Refuse("未知token类型");
  };
}

}  // namespace grpcmw
