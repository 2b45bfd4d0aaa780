// The receipt validation's fuzz corpus, run as a plain test.
#include <gtest/gtest.h>

#include "tests/fuzz/corpus_cases.h"
#include "tests/publication/fuzz/receipts_one.h"

namespace hvl::test {
namespace {

TEST(ReceiptCorpus, EveryCaseEndsInAnAnswer) { expectCorpusAnswers(HVL_RECEIPT_CORPUS, fuzzReceipts); }

}  // namespace
}  // namespace hvl::test
