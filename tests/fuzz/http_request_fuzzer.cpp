// libFuzzer entry: raw bytes as one HTTP/1.1 request through the request parser and the router.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::RunCheck(fuzzing::CheckHttpRequest, data, size);
}
