// Every case of the fuzz corpus, run as a plain test: each ends in an answer
// of the system's own (a preview or a failure), never a crash or a foreign
// exception.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/bundles/fuzz/fuzz_one.h"
#include "tests/bundles/fuzz/large_import_one.h"
#include "tests/fuzz/corpus_cases.h"

namespace hvl::test {
namespace {

TEST(BundleCorpus, EveryCaseEndsInAnAnswer) {
  int cases = 0;
  for (const auto& file : std::filesystem::directory_iterator(HVL_BUNDLE_CORPUS)) {
    const std::string bytes = readFile(file.path());
    SCOPED_TRACE(file.path().filename().string());
    EXPECT_NO_THROW(fuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ++cases;
  }
  EXPECT_GT(cases, 0) << "the corpus folder is empty";
}

// The large road's corpus: each archive extracted in this process and
// inspected, beside a library of one entry.
TEST(LargeImportCorpus, EveryCaseEndsInAnAnswer) {
  LargeImportFuzz road;
  expectCorpusAnswers(HVL_LARGE_IMPORT_CORPUS, [&](const uint8_t* data, size_t size) { return road.run(data, size); });
}

}  // namespace
}  // namespace hvl::test
