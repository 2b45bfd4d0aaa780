#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_home.h"

namespace hvl::test {

// Runs every case of a fuzz corpus folder through `run`, which answers whether
// the case was accepted. Each must end in an answer of the system's own, never
// a crash or a foreign exception; a case named "accept-..." must be accepted,
// so the corpus keeps reaching past the first checks.
inline void expectCorpusAnswers(const std::filesystem::path& folder,
                                const std::function<bool(const uint8_t*, size_t)>& run) {
  bool any = false;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    const std::string name = file.path().filename().string();
    const std::string bytes = readFile(file.path());
    SCOPED_TRACE(name);
    bool accepted = false;
    EXPECT_NO_THROW(accepted = run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (name.starts_with("accept-")) {
      EXPECT_TRUE(accepted);
    }
    any = true;
  }
  EXPECT_TRUE(any) << "the corpus folder " << folder << " is empty";
}

}  // namespace hvl::test
