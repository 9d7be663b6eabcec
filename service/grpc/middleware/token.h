// The gRPC token middleware: unary calls carry a platform token in the metadata `authorization`
// (the bare token) and their project in `x-request-project`.
//
// A "project" token must name the metadata's project; an "spm" token is exchanged for a "project"
// token of the root user, and the handler then sees exactly the metadata `x-request-project` and
// `authorization` (the new token). Failures fail the call with their text: "无法获取元数据",
// "元数据中无Token认证信息", the verifier's error, "元数据中无项目id信息",
// "元数据中项目id与认证中项目id不一致", "未知token类型". Install it outermost. Tokens are never
// logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/auth/auther.h"
#include "service/grpc/middleware/chain.h"

namespace grpcmw {

// A predicate over a call: true lets the call pass without a token.
using Skipper = std::function<bool(const base::Context&, const UnaryCall&)>;

// True when the call's full method name begins with one of `prefixes`.
Skipper AllowOperationSkipper(std::vector<std::string> prefixes);

UnaryMiddleware TokenMiddleware(std::shared_ptr<auth::Auther> auther, std::string root_user,
                                std::vector<Skipper> skippers);

}  // namespace grpcmw
