// SingleClient: every command and pipeline goes to the one server.
#include "service/redisdb/single.h"

namespace redisdb {

RedisResult SingleClient::Do(const base::Context& ctx, Command cmd) {
  return pool_.Exec(ctx, {std::move(cmd)}).front();
}

std::vector<RedisResult> SingleClient::ExecPipeline(const base::Context& ctx,
                                                    const std::vector<Command>& cmds, bool tx) {
  if (cmds.empty()) return {};
  if (!tx) return pool_.Exec(ctx, cmds);
  return UnwrapTx(pool_.Exec(ctx, WrapTx(cmds, false)), cmds.size(), false);
}

}  // namespace redisdb
