// libFuzzer entry over the signed release manifest's checks.
#include "tests/update/fuzz/release_manifest_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvl::test::fuzzReleaseManifest(data, size);
  return 0;
}
