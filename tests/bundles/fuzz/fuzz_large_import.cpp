// libFuzzer entry over the large road: extraction, then inspection.
#include "tests/bundles/fuzz/large_import_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hvl::test::LargeImportFuzz* road = new hvl::test::LargeImportFuzz();
  road->run(data, size);
  return 0;
}
