// libFuzzer entry: a JSON text through the bounded parser.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::RunCheck(fuzzing::CheckBoundedJson, data, size);
}
