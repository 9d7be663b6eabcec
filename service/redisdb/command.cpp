// MULTI/EXEC framing of a transaction and the mapping of its replies back to its commands.
#include "service/redisdb/command.h"

namespace redisdb {

std::vector<Command> WrapTx(const std::vector<Command>& cmds, bool asking) {
  std::vector<Command> out;
  out.reserve(cmds.size() + 3);
  // ASKING before MULTI holds for the whole transaction: the server keeps the flag while queueing.
  if (asking) out.push_back({"ASKING"});
  out.push_back({"MULTI"});
  out.insert(out.end(), cmds.begin(), cmds.end());
  out.push_back({"EXEC"});
  return out;
}

std::vector<RedisResult> UnwrapTx(const std::vector<RedisResult>& raw, size_t n, bool asking) {
  const size_t off = asking ? 1 : 0;
  auto all = [n](const errors::Error& err) {
    return std::vector<RedisResult>(n, RedisResult::Failure(err));
  };
  if (raw.size() != n + 2 + off) {
    return all(errors::Error::New("redis: malformed transaction reply"));
  }
  if (asking && !raw[0].Ok()) return all(raw[0].Err());
  if (!raw[off].Ok()) return all(raw[off].Err());  // MULTI refused
  const RedisResult& exec = raw[off + n + 1];
  const RedisReply& reply = exec.Reply();
  std::vector<RedisResult> out;
  out.reserve(n);
  if (exec.Ok() && reply.type == RedisReply::Type::kArray && reply.elements.size() == n) {
    for (const auto& e : reply.elements) {
      out.push_back(e.type == RedisReply::Type::kError
                        ? RedisResult::Failure(errors::Error::New(e.str))
                        : RedisResult(e));
    }
    return out;
  }
  if (exec.Ok()) return all(errors::Error::New("redis: transaction failed"));
  // EXEC failed (EXECABORT after a refused command, a lost connection, ...): a command refused
  // while queueing keeps its own error, the others carry EXEC's.
  for (size_t i = 0; i < n; ++i) {
    const RedisResult& queued = raw[off + 1 + i];
    out.push_back(queued.Ok() ? RedisResult::Failure(exec.Err()) : queued);
  }
  return out;
}

}  // namespace redisdb
