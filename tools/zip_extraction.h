#pragma once

#include <string>

// The unpacking of a library bundle for the large-library import, as the
// extraction program runs it: checks every entry of the archive first, then
// writes manifest.json and photos/<file> into the output root, entry by entry
// through one 1 MiB buffer. Entries are inflated here, so no entry yields more
// than the bytes it declares and every one is checked against its CRC-32.
namespace hvl::zip_extraction {

// A refusal, with the sentence the program prints for it.
struct Refusal {
  std::string message;
};

// Both paths absolute; the output root an existing folder. Throws Refusal;
// files written before a refusal stay.
void extract(const char* zipPath, const char* outputPath);

}  // namespace hvl::zip_extraction
