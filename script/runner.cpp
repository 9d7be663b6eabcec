// The runner: thread pool, interpreter cache and the Run / GetJsVm / GetVm operations.
#include "script/runner.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

#include "base/thread_name.h"
#include "errors/codes.h"
#include "script/engine.h"
#include "script/interpreter.h"
#include "script/script_metrics.h"
#include "script/script_thread.h"
#include "script/vm_cache.h"

namespace script {
namespace {

// Work on a script thread that yields a value: runs `fn` there and returns its outcome, or the
// thread's own failure (context ended while waiting, runner stopped) wrapped under `code`.
template <typename T, typename Fn>
errors::Result<T> OnThread(ScriptThread& thread, const base::Context& ctx,
                           std::chrono::milliseconds limit, int64_t code, Fn fn) {
  // `out` starts empty because the value is made on the script thread. Execute succeeds once the
  // work has run to its end, so `*out` is then filled; when it fails, the work did not start and
  // will not. That is why `out` and `fn` may be captured by reference.
  std::optional<errors::Result<T>> out;
  auto st = thread.Execute(ctx, limit, [&](ScriptThread& t) { out.emplace(fn(t)); });
  if (!st) return errors::Fail(ScriptError(code, st.error().Text()));
  return std::move(*out);
}

constexpr char kDropped[] = "the interpreter was dropped for exceeding its memory limit";

// The outcome of work that yields no value, as a value.
struct Done {};
errors::Result<Done> Finished(errors::Status st) {
  if (!st) return errors::Fail(st.error());
  return Done{};
}

}  // namespace

std::string ScriptID(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once and kept: an implicit fetch on every digest costs more than the digest.
  static const EVP_MD* md5 = [] {
    // EVP_MD_fetch gives null when no loaded provider offers MD5; the fallback handle keeps the
    // pointer non-null.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched ? fetched : EVP_md5();
  }();
  EVP_Digest(text.data(), text.size(), digest, &len, md5, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  // The high four bits come first: a byte 0x3f gives '3' then 'f', so the 16 bytes of an MD5
  // digest give 32 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

// ---- JSvm ----

JSvm::JSvm(std::shared_ptr<ScriptThread> thread, uint64_t id, std::chrono::milliseconds call_limit)
    : thread_(std::move(thread)), id_(id), call_limit_(call_limit) {}

// The interpreter must be destroyed on its own thread, so the release is posted there without
// waiting for it. The lambda copies the id because this handle is gone by the time it runs. If the
// interpreter was discarded earlier, Release finds no entry and does nothing.
JSvm::~JSvm() {
  uint64_t id = id_;
  thread_->Post([id](ScriptThread& t) { t.Release(id); });
}

template <typename T, typename Fn>
errors::Result<T> JSvm::OnVm(const base::Context& ctx, int64_t code, Fn fn) {
  return OnThread<T>(*thread_, ctx, call_limit_, code, [&](ScriptThread& t) -> errors::Result<T> {
    // Looking the interpreter up by id, instead of keeping a pointer, turns one dropped by an
    // earlier call into the kDropped failure.
    Interpreter* vm = t.Find(id_);
    if (!vm) return errors::Fail(ScriptError(code, kDropped));
    errors::Result<T> out = fn(t, *vm);
    // Checked after `fn`, whose outcome is still returned: the call that went over reports its own
    // failure, and later ones find no interpreter. The flag makes GetJsVm build a new one. `vm`
    // dangles after Discard, so nothing may use it below.
    if (vm->discarded()) {
      discarded_.store(true);
      t.Discard(id_);
    }
    return out;
  });
}

errors::Status JSvm::SetObj(const base::Context& ctx, const std::string& name,
                            const nlohmann::json& value) {
  auto set = OnVm<Done>(ctx, errors::kCodeScriptSetGlobal, [&](ScriptThread& t, Interpreter& vm) {
    return Finished(vm.SetObj(t, name, value));
  });
  if (!set) return errors::Fail(set.error());
  return {};
}

errors::Result<nlohmann::json> JSvm::Call(const base::Context& ctx,
                                          const std::vector<nlohmann::json>& args) {
  return OnVm<nlohmann::json>(ctx, errors::kCodeScriptHandlerThrow,
                              [&](ScriptThread& t, Interpreter& vm) { return vm.Call(t, args); });
}

errors::Status JSvm::Load(const base::Context& ctx, std::string_view script) {
  std::string digest = ScriptID(script);
  {
    // mu_ is held for the comparison but not while the script runs, so Script() does not wait for
    // a long evaluation.
    std::lock_guard lock(mu_);
    if (digest == digest_) return {};
  }
  auto loaded = OnVm<Done>(ctx, errors::kCodeScriptEval, [&](ScriptThread& t, Interpreter& vm) {
    return Finished(vm.Load(t, script, digest));
  });
  if (!loaded) return errors::Fail(loaded.error());
  // Recorded after success alone: a script that failed leaves the previous digest, so loading it
  // again evaluates it again.
  std::lock_guard lock(mu_);
  script_ = script;
  digest_ = std::move(digest);
  return {};
}

std::string JSvm::Script() const {
  std::lock_guard lock(mu_);
  return script_;
}

int JSvm::ThreadIndex() const { return thread_->index(); }

// ---- Runner ----

Runner::Runner(Settings settings)
    : settings_(std::move(settings)),
      cache_(std::make_unique<VmCache>(settings_.expiry, settings_.max_interpreters)) {}

errors::Result<std::unique_ptr<Runner>> Runner::New(Settings settings) {
  auto engine = Engine::Get();
  if (!engine) return errors::Fail(engine.error());
  std::unique_ptr<Runner> runner(new Runner(std::move(settings)));
  // The byte count must fit 32 bits: 4095 << 20 is 4293918720, while 4096 << 20 would wrap to 0.
  // At the other end, a setting of 16 is raised to 64 MiB.
  uint32_t heap = std::clamp<uint32_t>(runner->settings_.heap_limit_mb, 64, 4095) << 20;
  for (int i = 0; i < std::max(1, runner->settings_.threads); ++i) {
    auto thread = ScriptThread::Start(i, **engine, heap, runner->settings_.memory_limit);
    // Returning destroys `runner`, whose Stop joins the threads started so far.
    if (!thread) return errors::Fail(thread.error());
    runner->threads_.push_back(std::move(*thread));
  }
  runner->sweeper_ = std::jthread([r = runner.get()](std::stop_token stop) {
    base::NameThisThread("script-sweep");
    r->SweepLoop(stop);
  });
  return runner;
}

Runner::~Runner() { Stop(); }

// The order matters. The sweeper is joined first, so it no longer touches the cache; clearing the
// cache drops its handles while the threads can still take the posted releases; the threads end
// last.
void Runner::Stop() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
  cache_->Clear();
  for (auto& t : threads_) t->Stop();
}

void Runner::SweepLoop(std::stop_token stop) {
  std::unique_lock lock(sweep_mu_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so the wait returns false both at the timeout and on a
    // stop request; the check on the next line tells the two apart.
    if (sweep_cv_.wait_for(lock, stop, settings_.sweep, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

size_t Runner::Sweep() { return cache_->Sweep(); }

size_t Runner::CachedCount() const { return cache_->Size(); }

std::vector<int> Runner::InterpretersPerThread() const {
  std::vector<int> out;
  for (const auto& t : threads_) out.push_back(t->load().load());
  return out;
}

// Picks the thread with the lowest count, the first among equals: loads of 2, 1, 1 give the second
// thread, which then stands at 2. The added count must be given back once: by GetVm when the build
// fails, otherwise by Release.
std::shared_ptr<ScriptThread> Runner::PickThread() {
  auto best = std::min_element(threads_.begin(), threads_.end(), [](const auto& a, const auto& b) {
    return a->load().load() < b->load().load();
  });
  (*best)->load().fetch_add(1);  // counted at once, so that concurrent builds spread out
  return *best;
}

errors::Result<std::shared_ptr<JSvm>> Runner::GetVm(const base::Context& ctx) {
  std::shared_ptr<ScriptThread> thread = PickThread();
  auto id = OnThread<uint64_t>(*thread, ctx, std::chrono::milliseconds::zero(),
                               errors::kCodeScriptLibrary,
                               [](ScriptThread& t) -> errors::Result<uint64_t> {
                                 auto vm = Interpreter::New(t);
                                 if (!vm) return errors::Fail(vm.error());
                                 return t.Adopt(std::move(*vm));
                               });
  if (!id) {
    // Nothing was adopted, so no Release will lower the count that PickThread added.
    thread->load().fetch_sub(1);
    return errors::Fail(id.error());
  }
  return std::make_shared<JSvm>(std::move(thread), *id, settings_.call_limit);
}

errors::Result<std::shared_ptr<JSvm>> Runner::GetJsVm(const base::Context& ctx,
                                                      const std::string& id,
                                                      std::string_view script) {
  std::shared_ptr<JSvm> vm = cache_->Get(id);
  // A cached handle can outlive its interpreter, so finding one is not enough.
  if (!vm || vm->Discarded()) {
    auto fresh = GetVm(ctx);
    if (!fresh) return errors::Fail(fresh.error());
    vm = std::move(*fresh);
  }
  // Set comes after a successful load, so a fresh interpreter whose script fails is not cached and
  // goes away with `vm`.
  if (auto st = vm->Load(ctx, script); !st) return errors::Fail(st.error());
  cache_->Set(id, vm);
  return vm;
}

errors::Result<nlohmann::json> Runner::RunByIdAndScript(const base::Context& ctx,
                                                        const std::string& id,
                                                        std::string_view script,
                                                        const std::vector<nlohmann::json>& args) {
  // `vm` shares ownership for the whole call, so the cache dropping its entry meanwhile does not
  // release the interpreter.
  auto vm = GetJsVm(ctx, id, script);
  auto result = vm ? (*vm)->Call(ctx, args) : errors::Fail(vm.error());
  // A failure to build the interpreter or load the script counts as an error too, not just a
  // throwing handler.
  CountScriptRun(result.has_value());
  return result;
}

errors::Result<nlohmann::json> Runner::Run(const base::Context& ctx, std::string_view script,
                                           const std::vector<nlohmann::json>& args) {
  return RunByIdAndScript(ctx, ScriptID(script), script, args);
}

}  // namespace script
