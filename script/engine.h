// The process-wide part of the script runner: the engine is initialised once per process and the
// preloaded libraries are compiled once into stencils, kept as encoded bytes. Each script thread
// creates its own context through the engine and decodes those bytes once, so a new interpreter
// only instantiates and runs the libraries, never compiles them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "errors/error.h"
#include "script/js.h"

namespace script {

// A preloaded library: its embedded file and the global its bundle assigns, in load order.
struct Library {
  const char* path;
  const char* global;
};
inline constexpr std::array<Library, 7> kLibraries = {{
    {"packages/buffer.js", "Buffer"},
    {"packages/lodash.js", "lodash"},
    {"packages/crypto-js.js", "cryptoJs"},
    {"packages/moment.js", "moment"},
    {"packages/xml-js.js", "xmlJs"},
    {"packages/formulajs.js", "formulajsformulajs"},
    {"packages/iconv-lite.js", "iconvLite"},
}};

// Compile options of a library: non-strict top-level program, every function parsed eagerly so
// that instantiating it in a new global needs no further parsing.
void LibraryOptions(JS::CompileOptions& options, const Library& library);

using Stencils = std::vector<RefPtr<JS::Stencil>>;

class Engine {
 public:
  // The engine, initialised and with the libraries compiled on the first call; later calls return
  // the same engine or the same failure ("read %s err,%s" or "compile %s err,%s").
  static errors::Result<const Engine*> Get();

  // Creates the calling thread's context with a heap limit of `heap_bytes` and a native stack
  // quota of `stack_quota` bytes (deep recursion then throws instead of overflowing the thread's
  // stack). Contexts are created one at a time.
  errors::Result<JSContext*> NewContext(uint32_t heap_bytes, size_t stack_quota) const;

  // Destroys a context made by NewContext, on the thread that made it.
  void DestroyContext(JSContext* cx) const;

  // The libraries for `cx`, decoded from the process-wide encoding, in load order.
  errors::Result<Stencils> DecodeLibraries(JSContext* cx) const;

 private:
  Engine() = default;
  errors::Status Init();
  errors::Status CompileLibraries(JSContext* cx);

  std::vector<std::vector<uint8_t>> encoded_;  // one per library, in load order
  std::vector<uint8_t> self_hosted_;           // the engine's own built-ins, parsed once
};

// How many library programs this process has compiled: kLibraries.size() once any runner has
// started, and never more however many runners, threads or interpreters follow.
int LibraryCompilations();

}  // namespace script
