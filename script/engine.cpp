// Process-wide engine start-up and the once-compiled libraries.
#include "script/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "script/packages.h"
#include "script/value.h"

namespace script {
namespace {

std::atomic<int> g_compilations{0};
std::atomic<int> g_live_contexts{0};  // contexts made by NewContext and not yet destroyed

std::atomic<bool> g_exiting{false};  // the process has begun to exit
std::atomic<bool> g_shut_down{false};

// The engine library's own static clean-up crashes while the engine's helper threads still run;
// JS_ShutDown ends them, and is allowed only once every context is gone. So it runs at exit when
// all runners are destroyed by then, or else when the last context is destroyed after that.
void ShutDownIfDone() {
  if (g_exiting.load() && g_live_contexts.load() == 0 && !g_shut_down.exchange(true)) {
    JS_ShutDown();
  }
}

// Registered after the engine library is loaded, so it runs before that library's clean-up.
void ShutDownAtExit() {
  g_exiting.store(true);
  ShutDownIfDone();
}

// Guards context creation: the first context of the process must be made before any other, and
// making them one at a time keeps the engine's process-wide set-up single-threaded.
std::mutex g_context_mu;

// Identifies this build's encoded stencils; decoding checks it.
bool BuildId(JS::BuildIdCharVector* id) {
  static constexpr char kId[] = "driver-script-runner-1";
  return id->append(kId, sizeof kId - 1);
}

std::vector<uint8_t>* g_self_hosted_sink = nullptr;  // set only while the first context starts

bool KeepSelfHosted(JSContext*, JS::SelfHostedCache cache) {
  g_self_hosted_sink->assign(cache.begin(), cache.end());
  return true;
}

const JSClass kCompileGlobalClass = {
    "CompileGlobal", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

errors::Result<std::vector<uint8_t>> CompileLibrary(JSContext* cx, const Library& library,
                                                    std::string_view text) {
  JS::CompileOptions options(cx);
  LibraryOptions(options, library);
  JS::SourceText<mozilla::Utf8Unit> source;
  RefPtr<JS::Stencil> stencil;
  if (source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
    stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
  }
  if (!stencil) {
    return errors::Fail(
        errors::Error::Newf("compile {} err,{}", library.path, TakeExceptionText(cx)));
  }
  g_compilations.fetch_add(1);
  JS::TranscodeBuffer buffer;
  if (JS::EncodeStencil(cx, stencil, buffer) != JS::TranscodeResult::Ok) {
    return errors::Fail(errors::Error::Newf("compile {} err,{}", library.path,
                                            "the compiled program cannot be encoded"));
  }
  return std::vector<uint8_t>(buffer.begin(), buffer.end());
}

}  // namespace

void LibraryOptions(JS::CompileOptions& options, const Library& library) {
  options.setFileAndLine(library.path, 1).setForceFullParse();
}

int LibraryCompilations() { return g_compilations.load(); }

errors::Result<const Engine*> Engine::Get() {
  static std::once_flag once;
  static errors::Result<const Engine*> outcome = errors::Fail(errors::Error::New("not started"));
  std::call_once(once, [] {
    // Leaked on purpose: contexts of any runner may use it until the process ends.
    auto* engine = new Engine();
    errors::Status st;
    // A thread of its own, so that the first context, made and destroyed here, leaves no
    // per-thread engine state behind in the caller's thread.
    auto t0 = std::chrono::steady_clock::now();
    std::thread([&] { st = engine->Init(); }).join();
    if (st) {
      logger::Debugf("script libraries compiled once: {} programs in {} ms", LibraryCompilations(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count());
    }
    outcome = st ? errors::Result<const Engine*>(engine) : errors::Fail(st.error());
  });
  return outcome;
}

errors::Status Engine::Init() {
  JS::SetProcessBuildIdOp(BuildId);  // before JS_Init, or encoding stencils crashes
  if (!JS_Init()) return errors::Fail(errors::Error::New("the script engine cannot start"));
  std::atexit(ShutDownAtExit);
  std::lock_guard lock(g_context_mu);
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (!cx) return errors::Fail(errors::Error::New("the script engine cannot create a context"));
  // The engine's own built-ins are parsed once here and kept for every later context.
  g_self_hosted_sink = &self_hosted_;
  bool ok = JS::InitSelfHostedCode(cx, nullptr, KeepSelfHosted);
  g_self_hosted_sink = nullptr;
  errors::Status st = ok ? CompileLibraries(cx)
                         : errors::Fail(errors::Error::New("the script engine cannot start"));
  JS_DestroyContext(cx);
  return st;
}

errors::Status Engine::CompileLibraries(JSContext* cx) {
  JS::RealmOptions realm;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kCompileGlobalClass, nullptr,
                                                 JS::DontFireOnNewGlobalHook, realm));
  if (!global) return errors::Fail(errors::Error::New("the script engine cannot create a global"));
  JSAutoRealm enter(cx, global);
  std::vector<EmbeddedFile> files = EmbeddedPackages();
  for (const Library& library : kLibraries) {
    auto file = std::find_if(files.begin(), files.end(),
                             [&](const EmbeddedFile& f) { return f.path == library.path; });
    if (file == files.end() || file->text.empty()) {
      return errors::Fail(
          errors::Error::Newf("read {} err,{}", library.path, "file does not exist"));
    }
    auto encoded = CompileLibrary(cx, library, file->text);
    if (!encoded) return errors::Fail(encoded.error());
    encoded_.push_back(std::move(*encoded));
  }
  return {};
}

errors::Result<JSContext*> Engine::NewContext(uint32_t heap_bytes, size_t stack_quota) const {
  std::lock_guard lock(g_context_mu);
  JSContext* cx = JS_NewContext(heap_bytes);
  if (!cx) return errors::Fail(errors::Error::New("the script engine cannot create a context"));
  g_live_contexts.fetch_add(1);
  JS_SetNativeStackQuota(cx, stack_quota);
  JS::SelfHostedCache cache(self_hosted_.data(), self_hosted_.size());
  // Promise jobs go to the queue each script thread installs (script/job_queue.h).
  if (!JS::InitSelfHostedCode(cx, cache)) {
    DestroyContext(cx);
    return errors::Fail(errors::Error::New("the script engine cannot start a context"));
  }
  return cx;
}

void Engine::DestroyContext(JSContext* cx) const {
  JS_DestroyContext(cx);
  g_live_contexts.fetch_sub(1);
  ShutDownIfDone();
}

errors::Result<Stencils> Engine::DecodeLibraries(JSContext* cx) const {
  Stencils out;
  for (size_t i = 0; i < kLibraries.size(); ++i) {
    JS::CompileOptions options(cx);
    LibraryOptions(options, kLibraries[i]);
    JS::DecodeOptions decode(options);
    JS::TranscodeRange range(encoded_[i].data(), encoded_[i].size());
    JS::Stencil* stencil = nullptr;
    if (JS::DecodeStencil(cx, decode, range, &stencil) != JS::TranscodeResult::Ok || !stencil) {
      JS_ClearPendingException(cx);
      return errors::Fail(errors::Error::Newf("compile {} err,{}", kLibraries[i].path,
                                              "the compiled program cannot be decoded"));
    }
    out.push_back(already_AddRefed<JS::Stencil>(stencil));
  }
  return out;
}

}  // namespace script
