// hvl-zip-extract: unpacks a library bundle for the large-library import.
//
// Reads the archive path from TVN_X18C7_ZIP and the output root from
// TVN_X18C7_OUTPUT. A refusal prints its sentence on standard error and exits
// with code 1; success prints "X18C7_EXTRACTION_COMPLETE" and exits with
// code 0.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tools/zip_extraction.h"

int main() {
  try {
    hvl::zip_extraction::extract(std::getenv("TVN_X18C7_ZIP"), std::getenv("TVN_X18C7_OUTPUT"));
  } catch (const hvl::zip_extraction::Refusal& refusal) {
    std::fprintf(stderr, "%s\n", refusal.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ZIP extraction failed: %s\n", e.what());
    return 1;
  }
  std::fputs("X18C7_EXTRACTION_COMPLETE\n", stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
