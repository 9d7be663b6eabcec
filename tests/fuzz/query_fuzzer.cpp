// libFuzzer entry: arbitrary bytes as a query document. The translator must never crash and every
// statement it writes must pass the statement checker (no unquoted identifier, no foreign
// literal, placeholders matching the bound values).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logger/logger.h"
#include "tests/fuzz/sql_checker.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetLevel(0);  // relative words with bad counts log errors; keep the output quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto bad = fuzzing::CheckDocument(text)) {
    std::fprintf(stderr, "statement check failed: %s\n", bad->c_str());
    std::abort();
  }
  return 0;
}
