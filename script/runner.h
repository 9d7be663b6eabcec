// Runner: runs parameter scripts. A script defines a global function `handler`; the runner calls
// it with the caller's values and returns its result as a host value. Interpreters are cached
// per script id for a time (renewed by every lookup), up to a number of them (the least recently
// used goes first), so that a script's globals, `_state` included, survive between calls. Each
// interpreter lives on one script thread of a pool, each thread with its own engine context:
// calls of one interpreter run one at a time, different interpreters run in parallel on different
// threads. Every evaluation and call, the promise jobs it queues included, is bounded by the
// caller's context, by a limit on its running time and by a limit on the memory its interpreter
// holds; a script that goes over is interrupted. Values cross in and out nested at most
// base::JSONMaxDepth() deep.
//
//   auto runner = script::Runner::New();                 // once, owned by the injector
//   auto v = (*runner)->Run(ctx, "const handler = (v) => _.round(v * 2, 1)", {1.26});  // 2.5
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "errors/error.h"

namespace script {

class ScriptThread;
class VmCache;

struct Settings {
  int threads = 4;                                  // script threads (at least 1)
  std::chrono::milliseconds expiry{5 * 60 * 1000};  // an interpreter's life after its last use
  std::chrono::milliseconds sweep{10 * 60 * 1000};  // how often expired interpreters are dropped
  // Running time of one script evaluation or handler call (0: unbounded). Building an
  // interpreter runs only the fixed libraries and is bounded by the caller's context alone.
  std::chrono::milliseconds call_limit{10 * 1000};
  uint32_t heap_limit_mb = 1024;  // engine heap of one script thread (all its interpreters)
  // Bytes one interpreter may hold (0: unbounded): its part of the engine heap and everything its
  // values own outside it (typed-array buffers, string characters, array elements). An evaluation
  // or call that goes over is interrupted and fails under its code with "memory limit of N MiB
  // exceeded"; an interpreter still over after its garbage is collected is dropped, and the next
  // use of its script id starts a new one. It is measured while a script runs (every 20 ms or
  // more, and after each collection of the engine heap), not at every allocation: a single
  // native operation (one large copy or join) can pass it before it is stopped.
  uint64_t memory_limit = uint64_t{256} << 20;
  size_t max_interpreters = 256;  // interpreters the cache keeps (0: unbounded)
};

// A cached interpreter: the handle of an interpreter living on one script thread. Dropping the
// last handle releases the interpreter on its thread.
class JSvm {
 public:
  JSvm(std::shared_ptr<ScriptThread> thread, uint64_t id, std::chrono::milliseconds call_limit);
  ~JSvm();
  JSvm(const JSvm&) = delete;
  JSvm& operator=(const JSvm&) = delete;

  // Sets the global `name` to a host value; fails under 100040001. Every operation fails under
  // its code once the interpreter is Discarded.
  errors::Status SetObj(const base::Context& ctx, const std::string& name,
                        const nlohmann::json& value);
  // Calls `handler` with `this` undefined and `args` as its arguments and exports the result:
  // number, text, boolean, map, list or null. A throw, an interruption or a result without a host
  // form fails under 100040005.
  errors::Result<nlohmann::json> Call(const base::Context& ctx,
                                      const std::vector<nlohmann::json>& args);
  // Evaluates `script` unless it is the text last evaluated (compared by MD5), then takes its
  // `handler`; fails under 100040003 or with 100040004. Globals of earlier scripts remain.
  errors::Status Load(const base::Context& ctx, std::string_view script);

  std::string Script() const;  // the text last evaluated ("" for none)
  int ThreadIndex() const;
  // Whether the interpreter was dropped for holding more than the memory limit.
  bool Discarded() const { return discarded_.load(); }

 private:
  // Runs `fn(thread, interpreter)` on the interpreter's thread; the thread's failures and a
  // dropped interpreter fail under `code`.
  template <typename T, typename Fn>
  errors::Result<T> OnVm(const base::Context& ctx, int64_t code, Fn fn);

  const std::shared_ptr<ScriptThread> thread_;
  const uint64_t id_;  // the interpreter's key on its thread
  const std::chrono::milliseconds call_limit_;
  mutable std::mutex mu_;  // guards script_, digest_
  std::string script_;
  std::string digest_;  // MD5 of script_, "" before the first script
  std::atomic<bool> discarded_{false};
};

class Runner {
 public:
  // Starts the engine (once per process: the libraries are compiled then) and the script
  // threads. Fails with "read %s err,%s" or "compile %s err,%s" when a library is unusable.
  // Destroy every runner before the process exits: the engine can only shut down (and its
  // library exit cleanly) once all script threads have ended.
  static errors::Result<std::unique_ptr<Runner>> New(Settings settings = {});
  // Stop().
  ~Runner();
  // Interrupts the scripts that run and ends the script threads; later runs fail. Later calls
  // do nothing.
  void Stop();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // RunByIdAndScript with the script's MD5 digest (32 lower-case hex digits) as its id.
  errors::Result<nlohmann::json> Run(const base::Context& ctx, std::string_view script,
                                     const std::vector<nlohmann::json>& args);
  // The handler's result for `args` in the cached interpreter of `id` (GetJsVm, then Call).
  errors::Result<nlohmann::json> RunByIdAndScript(const base::Context& ctx, const std::string& id,
                                                  std::string_view script,
                                                  const std::vector<nlohmann::json>& args);
  // The interpreter cached under `id` with `script` evaluated in it, made by GetVm when none is
  // cached (or it expired or was dropped); stored again with a fresh lifetime. A failure removes
  // no entry.
  errors::Result<std::shared_ptr<JSvm>> GetJsVm(const base::Context& ctx, const std::string& id,
                                                std::string_view script);
  // A fresh interpreter with the libraries and globals and no script; not cached.
  errors::Result<std::shared_ptr<JSvm>> GetVm(const base::Context& ctx);

  // Drops the expired interpreters now (it also happens every `sweep`); returns how many.
  size_t Sweep();
  size_t CachedCount() const;
  // Interpreters alive (cached or held by callers) on each script thread.
  std::vector<int> InterpretersPerThread() const;

 private:
  explicit Runner(Settings settings);
  std::shared_ptr<ScriptThread> PickThread();
  void SweepLoop(std::stop_token stop);

  const Settings settings_;
  std::vector<std::shared_ptr<ScriptThread>> threads_;
  std::unique_ptr<VmCache> cache_;
  std::mutex sweep_mu_;  // pairs with sweep_cv_ (guards nothing else)
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;
};

// The MD5 digest of `text` as 32 lower-case hexadecimal digits: the script id of Run.
std::string ScriptID(std::string_view text);

// How many library programs this process has compiled (7 once a runner started, never more).
int LibraryCompilations();

}  // namespace script
