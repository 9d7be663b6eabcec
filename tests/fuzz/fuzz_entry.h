// The libFuzzer entry shared by the fuzzers: a broken property aborts, so libFuzzer keeps the
// input as a crash reproducer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/checks.h"

namespace fuzzing {

inline int RunCheck(Finding (*check)(std::string_view), const uint8_t* data, size_t size) {
  if (auto bad = check(std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::fprintf(stderr, "property broken: %s\n", bad->c_str());
    std::abort();
  }
  return 0;
}

}  // namespace fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::PrepareProcess();
  return 0;
}
