// The release manifest's fuzz corpus, run as a plain test.
#include <gtest/gtest.h>

#include "tests/fuzz/corpus_cases.h"
#include "tests/update/fuzz/release_manifest_one.h"

namespace hvl::test {
namespace {

TEST(ReleaseManifestCorpus, EveryCaseEndsInAnAnswer) { expectCorpusAnswers(HVL_RELEASE_CORPUS, fuzzReleaseManifest); }

}  // namespace
}  // namespace hvl::test
