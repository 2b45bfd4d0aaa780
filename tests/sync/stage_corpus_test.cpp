// The staged snapshot's fuzz corpus, run as a plain test.
#include <gtest/gtest.h>

#include "tests/fuzz/corpus_cases.h"
#include "tests/sync/fuzz/stage_snapshot_one.h"

namespace hvl::test {
namespace {

TEST(StageSnapshotCorpus, EveryCaseEndsInAnAnswer) { expectCorpusAnswers(HVL_STAGE_CORPUS, fuzzStageSnapshot); }

}  // namespace
}  // namespace hvl::test
