// libFuzzer entry: a driver stream's metadata through the identity decoding.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::RunCheck(fuzzing::CheckStreamMetadata, data, size);
}
