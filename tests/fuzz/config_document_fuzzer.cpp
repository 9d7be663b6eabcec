// libFuzzer entry: a configuration document (JSON, YAML or XML) decoded into the service's
// settings.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::RunCheck(fuzzing::CheckConfigDocument, data, size);
}
