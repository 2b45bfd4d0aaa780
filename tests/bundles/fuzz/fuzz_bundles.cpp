// libFuzzer entry over the bundle reader and the manifest decoder.
#include "tests/bundles/fuzz/fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvl::test::fuzzOne(data, size);
  return 0;
}
