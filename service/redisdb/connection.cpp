// Connection over hiredis's blocking API: per-call socket timeouts and cancellation by shutting
// the socket down, so that no call waits past its bound.
#include "service/redisdb/connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>

#include "service/redisdb/slots.h"

namespace redisdb {
namespace {

using Clock = base::Context::Clock;

// The smaller of `limit` and the time left before the context's deadline (possibly <= 0).
Clock::duration Bound(const base::Context& ctx, Clock::duration limit) {
  auto deadline = ctx.Deadline();
  if (!deadline) return limit;
  // With 3 s left and a limit of 10 s the result is 3 s. A deadline already past gives a negative
  // duration, so callers test for <= 0 before they use it.
  return std::min(limit, *deadline - Clock::now());
}

// A positive timeval: a zero socket timeout would mean "wait forever".
timeval ToTimeval(Clock::duration d) {
  // Rounding up and the floor of 1 keep a sub-microsecond or negative rest from becoming zero;
  // 1,500,000 us becomes {1, 500000}.
  auto us = std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Deep copy of the hiredis tree, recursing into arrays, so the result outlives freeReplyObject.
// Strings are copied by length and may hold NUL bytes. Reply types without a case of their own
// become kNil.
RedisReply ToReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(ToReply(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::kNil;
  }
  return out;
}

// Only an error at the top level becomes a failure. One inside an array stays a kError element,
// which UnwrapTx later turns into the failure of that single command.
RedisResult ToResult(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) {
    return RedisResult::Failure(errors::Error::New(std::string(r->str, r->len)));
  }
  return RedisResult(ToReply(r));
}

errors::Error ContextError(const base::Context& ctx) {
  // An empty text falls back to kCanceled, for callers that came here because no time was left
  // rather than because of Done().
  std::string why = ctx.Err();
  return errors::Error::New(why.empty() ? base::Context::kCanceled : why);
}

}  // namespace

errors::Result<std::unique_ptr<Connection>> Connection::Dial(const base::Context& ctx,
                                                             const std::string& addr,
                                                             const std::string& password) {
  auto hp = SplitAddr(addr);
  if (!hp) return errors::Fail(hp.error());
  if (ctx.Done()) return errors::Fail(ContextError(ctx));
  auto timeout = Bound(ctx, kDialTimeout);
  if (timeout <= Clock::duration::zero()) return errors::Fail(ContextError(ctx));
  redisContext* c = redisConnectWithTimeout(hp->first.c_str(), hp->second, ToTimeval(timeout));
  if (c == nullptr) return errors::Fail(errors::Error::Newf("dial tcp {}: out of memory", addr));
  // hiredis reports a failed connect through a non-null context. Its errstr lives inside that
  // context, so the message is built before redisFree.
  if (c->err != 0) {
    auto err = errors::Error::Newf("dial tcp {}: {}", addr, c->errstr);
    redisFree(c);
    return errors::Fail(err);
  }
  // conn owns the hiredis context from here on, so a refused AUTH below frees it through the
  // destructor.
  std::unique_ptr<Connection> conn(new Connection(c, addr));
  if (!password.empty()) {
    auto auth = conn->Exec(ctx, {{"AUTH", password}});
    if (!auth[0].Ok()) return errors::Fail(auth[0].Err());
  }
  return conn;
}

Connection::~Connection() {
  if (c_ != nullptr) redisFree(c_);
}

std::vector<RedisResult> Connection::Exec(const base::Context& ctx,
                                          const std::vector<Command>& cmds) {
  std::vector<RedisResult> out;
  out.reserve(cmds.size());
  // Keeps the replies already read and fails only the rest: if a batch of three breaks after one
  // reply, result 0 is real and results 1 and 2 carry the error.
  auto fail_rest = [&](const errors::Error& err) {
    while (out.size() < cmds.size()) out.push_back(RedisResult::Failure(err));
    return out;
  };
  // Replies are matched to commands by order alone, so after a failed exchange a late reply could
  // be taken for the answer to a newer command.
  if (broken_) return fail_rest(errors::Error::Newf("redis {}: connection is broken", addr_));
  // Nothing is sent for a context that already ended; the connection stays usable.
  auto read = Bound(ctx, kReadTimeout);
  auto write = Bound(ctx, kWriteTimeout);
  // Testing `read` is enough while both limits are equal; should `write` run out a moment later,
  // ToTimeval still makes it positive.
  if (ctx.Done() || read <= Clock::duration::zero()) return fail_rest(ContextError(ctx));
  timeval rtv = ToTimeval(read), wtv = ToTimeval(write);
  // Socket options outlast the call, so each call sets them again, or a pooled connection would
  // keep the bounds of its previous user.
  setsockopt(c_->fd, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof(rtv));
  setsockopt(c_->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof(wtv));

  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& cmd : cmds) {
    argv.clear();
    lens.clear();
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // This only formats the command into hiredis's output buffer; nothing is sent yet. After a
    // failure that buffer may hold earlier commands of the batch, so the connection can't be
    // reused.
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      broken_ = true;
      return fail_rest(errors::Error::Newf("redis {}: {}", addr_, c_->errstr));
    }
  }
  // Cancellation wakes the blocked read or write by shutting the socket down; the callback is
  // gone (and finished) before this function returns, while the socket is still ours.
  std::stop_callback on_cancel(ctx.StopToken(), [fd = c_->fd] { ::shutdown(fd, SHUT_RDWR); });
  while (out.size() < cmds.size()) {
    void* reply = nullptr;
    // The first call flushes the whole batch before it reads; later calls first take replies that
    // are already buffered.
    if (redisGetReply(c_, &reply) != REDIS_OK) {
      // Saved at once, because building the error may change errno.
      int saved_errno = errno;
      broken_ = true;
      return fail_rest(IoError(ctx, saved_errno));
    }
    out.push_back(ToResult(static_cast<redisReply*>(reply)));
    freeReplyObject(reply);
  }
  return out;
}

errors::Error Connection::IoError(const base::Context& ctx, int saved_errno) const {
  // Checked first because a cancelled call sees its own shutdown as a closed connection or an I/O
  // error, which would hide the real cause.
  if (ctx.Done()) return ContextError(ctx);
  // An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN.
  if (c_->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
    return errors::Error::Newf("redis {}: i/o timeout", addr_);
  }
  return errors::Error::Newf("redis {}: {}", addr_, c_->errstr);
}

bool Connection::Healthy() const {
  if (broken_ || c_->err != 0 || c_->fd < 0) return false;
  char byte;
  // Peeking consumes nothing. An idle open socket gives -1 with EAGAIN, one closed by the peer
  // gives 0, and unasked data gives 1. A socket shut down by a cancellation that came just after
  // the last reply also reads 0, though broken_ is still false.
  ssize_t n = ::recv(c_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

errors::Status Connection::Close() {
  if (c_ == nullptr || c_->fd < 0) return {};
  int fd = c_->fd;
  c_->fd = -1;  // redisFree must not close it a second time
  // Makes a later Exec fail before it touches the closed descriptor; a second Close returns
  // success.
  broken_ = true;
  if (::close(fd) != 0) {
    return errors::Fail(errors::Error::Newf("redis {}: close: {}", addr_, std::strerror(errno)));
  }
  return {};
}

}  // namespace redisdb
