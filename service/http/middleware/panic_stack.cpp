// Throw-site recording and the symbolised listing (libbacktrace reads the debugging information).
#include "service/http/middleware/panic_stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

namespace {

constexpr int kMaxFrames = 64;

// The latest throw of this thread. An exception is caught on the thread that threw it, so the
// recovery that handles it finds its frames here unless another throw came in between (the
// recorded type tells).
struct ThrowSite {
  const std::type_info* type = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};
thread_local ThrowSite t_throw_site;

}  // namespace

// Every throw of the process passes here first (the executable's definition takes precedence
// over the C++ runtime's), records its frames and goes on to the runtime's own __cxa_throw.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using RealThrow = void (*)(void*, std::type_info*, void (*)(void*));
  static RealThrow real = reinterpret_cast<RealThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();
  t_throw_site.type = type;
  t_throw_site.count = backtrace(t_throw_site.frames, kMaxFrames);
  real(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace httpmw {
namespace {

struct Frame {
  uintptr_t pc = 0;
  std::string file;
  int line = 0;
  std::string function;
};

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);
  return out;
}

// The frames of one address: several when calls were inlined there, innermost first.
void Describe(uintptr_t pc, std::vector<Frame>* out) {
  struct Lookup {
    uintptr_t pc;
    std::vector<Frame>* out;
    bool named = false;
  } lookup{pc, out};
  // A return address points after its call; the call itself is one byte before.
  backtrace_pcinfo(
      State(), pc - 1,
      [](void* data, uintptr_t, const char* file, int line, const char* function) -> int {
        auto* l = static_cast<Lookup*>(data);
        if (file == nullptr && function == nullptr) return 0;
        l->out->push_back({l->pc, file ? file : "", line, Demangle(function)});
        l->named = true;
        return 0;
      },
      [](void*, const char*, int) {}, &lookup);
  if (lookup.named) return;
  Frame frame{pc, "", 0, ""};
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc - 1), &info) != 0 && info.dli_sname != nullptr) {
    frame.function = Demangle(info.dli_sname);
  }
  out->push_back(std::move(frame));
}

std::string SourceLine(const std::string& file, int line) {
  if (file.empty() || line <= 0) return "???";
  std::ifstream in(file);
  std::string text;
  for (int i = 0; i < line; ++i) {
    if (!std::getline(in, text)) return "???";
  }
  size_t begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(begin, end - begin + 1);
}

// The listing of `frames`; with `from_throw`, the frames up to and including __cxa_throw above are
// left out (instrumented builds put an interceptor of backtrace() in front of it).
std::string Listing(void* const* frames, int count, bool from_throw) {
  std::vector<Frame> described;
  for (int i = 0; i < count; ++i) Describe(reinterpret_cast<uintptr_t>(frames[i]), &described);
  size_t skip = 1;
  if (from_throw) {
    for (size_t i = 0; i < described.size() && i < 4; ++i) {
      if (described[i].function == "__cxa_throw") {
        skip = i + 1;
        break;
      }
    }
  }
  described.erase(described.begin(), described.begin() + std::min(skip, described.size()));
  std::string out;
  for (const Frame& f : described) {
    out += fmt::format("{}:{} (0x{:x})\n\t{}: {}\n", f.file.empty() ? "???" : f.file, f.line, f.pc,
                       f.function.empty() ? "???" : f.function, SourceLine(f.file, f.line));
  }
  return out;
}

}  // namespace

std::string PanicStack() {
  const std::type_info* current = abi::__cxa_current_exception_type();
  const ThrowSite& site = t_throw_site;
  // The recorded frames begin in __cxa_throw above: the listing starts at the throw itself.
  if (current != nullptr && site.type != nullptr && *current == *site.type && site.count > 1) {
    return Listing(site.frames, site.count, true);
  }
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  return Listing(frames, count, false);
}

std::string PanicValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : "unknown exception";
  }
}

}  // namespace httpmw
