// libFuzzer entry over the staged snapshot's conversions.
#include "tests/sync/fuzz/stage_snapshot_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvl::test::fuzzStageSnapshot(data, size);
  return 0;
}
