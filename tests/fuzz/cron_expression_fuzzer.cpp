// libFuzzer entry: a cron expression through the parser and the fire-time search.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::RunCheck(fuzzing::CheckCronExpression, data, size);
}
