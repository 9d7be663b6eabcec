// ClusterClient: slot map upkeep and command routing with redirections.
#include "service/redisdb/cluster.h"

#include <algorithm>
#include <thread>

namespace redisdb {
namespace {

// Routes Redis commands to the cluster node that owns their slot and follows redirections. Do
// sends one command through Route, while ExecPipeline splits a batch by node or runs it as a
// transaction on one node; these paths get an address from NodeFor and reach the node's pool
// through Send. The slot map is loaded on first use, patched by Moved, and reloaded by a later
// NodeFor once stale_ is set. load_mu_ admits one loader at a time, slots_mu_ guards the map, and
// pools_mu_ guards the pools and closed_.
constexpr char kCrossSlot[] = "CROSSSLOT Keys in request don't hash to the same slot";
constexpr auto kTryAgainPause = std::chrono::milliseconds(10);

// Takes the first argument as the key. A command without arguments gives -1, which NodeFor treats
// as having no slot of its own.
int SlotOf(const Command& cmd) { return cmd.size() > 1 ? KeySlot(cmd[1]) : -1; }

// Pauses before retrying a TRYAGAIN; false when the context ends first.
bool Pause(const base::Context& ctx) {
  auto pause = base::Context::Clock::duration(kTryAgainPause);
  if (auto deadline = ctx.Deadline()) {
    // Caps the pause at the time left: with 4 ms to go, 10 ms shrinks to 4. A deadline already
    // passed gives a negative value, and the sleep is skipped.
    pause = std::min(pause, *deadline - base::Context::Clock::now());
  }
  if (pause > pause.zero()) std::this_thread::sleep_for(pause);
  return !ctx.Done();
}

}  // namespace

ClusterClient::ClusterClient(std::vector<std::string> seeds, std::string password, size_t pool_size)
    : seeds_(std::move(seeds)), password_(std::move(password)), pool_size_(pool_size) {}

RedisResult ClusterClient::Do(const base::Context& ctx, Command cmd) { return Route(ctx, cmd); }

std::vector<RedisResult> ClusterClient::ExecPipeline(const base::Context& ctx,
                                                     const std::vector<Command>& cmds, bool tx) {
  if (cmds.empty()) return {};
  return tx ? Transaction(ctx, cmds) : Pipelined(ctx, cmds);
}

// Swaps the pools out under the lock and closes them outside it, so a slow close does not block
// PoolFor. Every pool is closed even after one fails; the first failure is returned.
errors::Status ClusterClient::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(pools_mu_);
    closed_ = true;
    pools.swap(pools_);
  }
  errors::Status status;
  for (auto& [addr, pool] : pools) {
    auto closed = pool->Close();
    if (!closed && status) status = closed;
  }
  return status;
}

errors::Result<std::string> ClusterClient::NodeFor(const base::Context& ctx, int slot) {
  auto loaded = [this] {
    std::shared_lock lock(slots_mu_);
    return !slots_.empty();
  };
  if (!loaded()) {
    std::lock_guard load(load_mu_);
    // Checked again under load_mu_, since a task that waited here may find the map loaded by the
    // one before it.
    if (!loaded()) {
      auto status = LoadSlots(ctx);
      if (!status) return errors::Fail(status.error());
    }
  } else if (stale_.load()) {
    // One task refreshes; the others keep routing with the current map meanwhile.
    std::unique_lock load(load_mu_, std::try_to_lock);
    // The flag is cleared before the load, so a Moved that arrives meanwhile raises it again for
    // another refresh. A failed refresh is ignored because the old map still routes.
    if (load.owns_lock() && stale_.exchange(false)) (void)LoadSlots(ctx);
  }
  std::shared_lock lock(slots_mu_);
  if (slot >= 0 && !slots_[slot].empty()) return slots_[slot];
  // A keyless command, or a slot no node serves (the node asked will answer so).
  for (int i = 0; i < kSlotCount; ++i) {
    const auto& owner = slots_[(next_any_.fetch_add(1) + i) % kSlotCount];
    if (!owner.empty()) return owner;
  }
  return seeds_.front();
}

// Asks one node after another for the slot map until an answer parses. Current owners come before
// the seeds, without duplicates, so the map can be refreshed even when the seeds are gone. The map
// is replaced only on success.
errors::Status ClusterClient::LoadSlots(const base::Context& ctx) {
  std::vector<std::string> candidates;
  {
    std::shared_lock lock(slots_mu_);
    for (const auto& owner : slots_) {
      if (!owner.empty() &&
          std::find(candidates.begin(), candidates.end(), owner) == candidates.end()) {
        candidates.push_back(owner);
      }
    }
  }
  for (const auto& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  errors::Error last = errors::Error::New("redis: cluster has no nodes");
  for (const auto& addr : candidates) {
    auto reply = Send(ctx, addr, {{"CLUSTER", "SLOTS"}}, false).front();
    auto map = reply.Ok() ? ParseClusterSlots(reply.Reply(), addr)
                          : errors::Result<std::vector<std::string>>(errors::Fail(reply.Err()));
    if (map) {
      std::unique_lock lock(slots_mu_);
      slots_ = std::move(*map);
      return {};
    }
    last = map.error();
    // With the context ended or the client closed, asking further nodes would be pointless.
    if (ctx.Done() || last.Text() == kClosedText) break;
  }
  return errors::Fail(last);
}

// Patches the one slot the answer named, so the next command for it goes straight to the new
// owner, and leaves the full reload to a later NodeFor. An empty map has no entry to patch.
void ClusterClient::Moved(const Redirect& r) {
  {
    std::unique_lock lock(slots_mu_);
    if (!slots_.empty()) slots_[r.slot] = r.addr;
  }
  stale_.store(true);
}

// Creates a pool on the first use of an address and returns null once closed, so that no pool is
// added after Close. Shared ownership keeps a pool alive for a Send still using it when Close
// drops the map.
std::shared_ptr<Pool> ClusterClient::PoolFor(const std::string& addr) {
  std::lock_guard lock(pools_mu_);
  if (closed_) return nullptr;
  auto& pool = pools_[addr];
  if (!pool) pool = std::make_shared<Pool>(addr, password_, pool_size_);
  return pool;
}

std::vector<RedisResult> ClusterClient::Send(const base::Context& ctx, const std::string& addr,
                                             std::vector<Command> cmds, bool asking) {
  auto pool = PoolFor(addr);
  if (!pool) {
    return std::vector<RedisResult>(cmds.size(),
                                    RedisResult::Failure(errors::Error::New(kClosedText)));
  }
  if (!asking) return pool->Exec(ctx, cmds);
  // ASKING applies to the command that follows on the same connection, so both go in one batch.
  // Its own answer is removed afterwards to keep the results lined up with the caller's commands.
  cmds.insert(cmds.begin(), Command{"ASKING"});
  auto out = pool->Exec(ctx, cmds);
  out.erase(out.begin());
  return out;
}

// Redirections and TRYAGAIN retries share one hop counter, so a slot that keeps moving cannot loop
// forever; once kMaxRedirects is reached the last answer is returned as it is.
RedisResult ClusterClient::Route(const base::Context& ctx, const Command& cmd) {
  auto node = NodeFor(ctx, SlotOf(cmd));
  if (!node) return RedisResult::Failure(node.error());
  std::string addr = *node;
  bool asking = false;
  for (int hop = 0;; ++hop) {
    RedisResult res = Send(ctx, addr, {cmd}, asking).front();
    if (hop >= kMaxRedirects) return res;
    if (auto r = ParseRedirect(res, addr)) {
      // MOVED names a new owner and updates the map. ASK concerns this command alone during a
      // migration, so the map stays and the resend is preceded by ASKING.
      if (!r->ask) Moved(*r);
      addr = r->addr;
      asking = r->ask;
    } else if (!IsTryAgain(res) || !Pause(ctx)) {
      return res;
    }
  }
}

std::vector<RedisResult> ClusterClient::Pipelined(const base::Context& ctx,
                                                  const std::vector<Command>& cmds) {
  std::vector<RedisResult> out(cmds.size());
  std::vector<std::string> sent_to(cmds.size());
  std::map<std::string, std::vector<size_t>> by_node;
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto node = NodeFor(ctx, SlotOf(cmds[i]));
    if (!node) {
      out[i] = RedisResult::Failure(node.error());
      continue;
    }
    sent_to[i] = *node;
    by_node[*node].push_back(i);
  }
  for (const auto& [addr, indexes] : by_node) {
    std::vector<Command> batch;
    for (size_t i : indexes) batch.push_back(cmds[i]);
    auto results = Send(ctx, addr, std::move(batch), false);
    // Answers return to their commands' positions: if commands 0 and 2 went to this node,
    // results[1] lands in out[2].
    for (size_t j = 0; j < indexes.size(); ++j) out[indexes[j]] = std::move(results[j]);
  }
  // Commands that met a moved slot or a migration are retried one by one, following the
  // redirections.
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto r = ParseRedirect(out[i], sent_to[i]);
    if (!r && !IsTryAgain(out[i])) continue;
    if (r && !r->ask) Moved(*r);
    // Route starts again from NodeFor: after a MOVED it normally finds the patched owner, after an
    // ASK it asks the old owner once more and follows the new redirection.
    out[i] = Route(ctx, cmds[i]);
  }
  return out;
}

// Requires all slots to match, as the transaction runs on one node; commands without a slot fit in
// anywhere. Slots 5, -1, 5 run on the owner of 5, while 5 and 9 fail every command before anything
// is sent.
std::vector<RedisResult> ClusterClient::Transaction(const base::Context& ctx,
                                                    const std::vector<Command>& cmds) {
  int slot = -1;
  for (const auto& cmd : cmds) {
    int s = SlotOf(cmd);
    if (s >= 0 && slot >= 0 && s != slot) {
      return std::vector<RedisResult>(cmds.size(),
                                      RedisResult::Failure(errors::Error::New(kCrossSlot)));
    }
    if (s >= 0) slot = s;
  }
  auto node = NodeFor(ctx, slot);
  if (!node) return std::vector<RedisResult>(cmds.size(), RedisResult::Failure(node.error()));
  std::string addr = *node;
  bool asking = false;
  for (int hop = 0;; ++hop) {
    // Each attempt sends the whole wrapped batch again, since the aborted EXEC of the attempt
    // before applied none of it.
    auto raw = Send(ctx, addr, WrapTx(cmds, false), asking);
    if (hop < kMaxRedirects) {
      // A redirection shows up as the queueing answer of a command (EXEC then aborts).
      auto redirected = std::find_if(raw.begin(), raw.end(), [&](const RedisResult& r) {
        return ParseRedirect(r, addr).has_value() || IsTryAgain(r);
      });
      if (redirected != raw.end()) {
        if (auto r = ParseRedirect(*redirected, addr)) {
          if (!r->ask) Moved(*r);
          addr = r->addr;
          asking = r->ask;
          continue;
        }
        if (Pause(ctx)) continue;
      }
    }
    return UnwrapTx(raw, cmds.size(), false);
  }
}

}  // namespace redisdb
