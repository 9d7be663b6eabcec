// libFuzzer entry: a query document through the translator in every SQL dialect.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::RunCheck(fuzzing::CheckQueryDocument, data, size);
}
