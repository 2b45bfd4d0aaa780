// libFuzzer entry over the validation of a publication's receipts.
#include "tests/publication/fuzz/receipts_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvl::test::fuzzReceipts(data, size);
  return 0;
}
