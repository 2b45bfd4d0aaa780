/*
 * Tests the test helpers themselves: a writer that fails like a full disk at a chosen byte, and a
 * clock that steps, is moved by hand, follows the system clock or holds its readers. The writer
 * cases compare what it reports with the bytes really in the file. One clock case needs a second
 * thread, because a held reading blocks its caller.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "app/base/errors.h"
#include "tests/support/eventually.h"
#include "tests/support/failing_writer.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_clock.h"

namespace hvl::test {
namespace {

TEST(FailingWriter, WritesUpToItsLimitThenFailsAsAFullDisk) {
  struct Case {
    uint64_t limit;
    std::vector<std::string> chunks;
    size_t failingChunk;  // chunks.size(): none fails
    std::string inFile;
  };
  // In the first row 4 + 4 bytes fit under 10 and the third chunk gets the last 2, so chunk 2
  // fails with "ij" kept.
  const Case cases[] = {
      {10, {"abcd", "efgh", "ijkl"}, 2, "abcdefghij"},  // the crossing chunk is cut at the limit
      {8, {"abcd", "efgh", "ijkl"}, 2, "abcdefgh"},     // the limit reached exactly: the next one fails
      {0, {"abcd"}, 0, ""},
      {12, {"abcd", "", "efgh"}, 3, "abcdefgh"},  // below the limit nothing fails
  };
  for (const Case& c : cases) {
    TempDir dir("hvl-failing-writer");
    FailingWriter writer(dir / "out", c.limit);
    auto sink = writer.sink();
    size_t failedAt = c.chunks.size();
    // Stops at the first failure, since failedAt then no longer equals the number of chunks.
    for (size_t i = 0; i < c.chunks.size() && failedAt == c.chunks.size(); ++i) {
      try {
        sink(c.chunks[i]);
      } catch (const FileSystemError& error) {
        failedAt = i;
        EXPECT_EQ(error.osError(), ENOSPC);
        EXPECT_EQ(error.path(), (dir / "out").string());
      }
    }
    EXPECT_EQ(failedAt, c.failingChunk) << c.limit;
    EXPECT_EQ(readFile(dir / "out"), c.inFile) << c.limit;
    EXPECT_EQ(writer.written(), c.inFile.size()) << c.limit;
    EXPECT_EQ(writer.failed(), failedAt < c.chunks.size()) << c.limit;
    if (writer.failed()) {
      EXPECT_THROW(writer.write("x"), FileSystemError) << "a later chunk fails too";
    }
  }
}

TEST(FailingWriter, NeverOpensAnExistingFile) {
  TempDir dir("hvl-failing-writer");
  writeFile(dir / "out", "kept");
  EXPECT_THROW(FailingWriter(dir / "out", 10), FileSystemError);
  // The refused constructor must not have emptied the file either.
  EXPECT_EQ(readFile(dir / "out"), "kept");
}

TEST(TestClock, OwnTimeStepsOnEachReadingAndMovesByHand) {
  TestClock stepping(1000, 10);
  EXPECT_EQ(stepping.now(), 1000);
  EXPECT_EQ(stepping.now(), 1010);
  // peek shows the next reading without using it up.
  EXPECT_EQ(stepping.peek(), 1020);
  stepping.set(5);
  EXPECT_EQ(stepping.now(), 5);
  // The reading of 5 moved the clock on to 15, so going back by 5 gives 10.
  stepping.advance(-5);
  EXPECT_EQ(stepping.now(), 10);

  TestClock manual(TestClock::kJanuary2026);
  EXPECT_EQ(manual.now(), TestClock::kJanuary2026);
  EXPECT_EQ(manual.now(), TestClock::kJanuary2026);
  manual.advance(kMicrosPerSecond);
  EXPECT_EQ(manual.now(), TestClock::kJanuary2026 + kMicrosPerSecond);
  // Only calls of now() count, not the move by hand.
  EXPECT_EQ(manual.readings(), 3);
}

TEST(TestClock, WithoutAStartFollowsTheSystemClockAtAnOffset) {
  TestClock clock;
  constexpr Micros kWeek = 7 * 86400 * kMicrosPerSecond;
  clock.set(kWeek);
  // The system clock keeps running, so the reading is held between two others instead of being
  // compared for equality.
  Micros before = systemClock().now();
  Micros reading = clock.now();
  Micros after = systemClock().now();
  EXPECT_GE(reading, before + kWeek);
  EXPECT_LE(reading, after + kWeek);
}

TEST(TestClock, HeldReadingsWaitUntilReleased) {
  TestClock clock(500);
  clock.hold();
  Micros seen = 0;
  std::thread reader([&] { seen = clock.now(); });
  // Without this wait the time could be set before the reader was caught, and the test would prove
  // less.
  EXPECT_TRUE(eventually([&] { return clock.waiting() == 1; }));
  clock.set(700);  // what the caught reader will see
  EXPECT_EQ(seen, 0);
  clock.release();
  reader.join();
  // The value is taken at release: 700, not the 500 that held when now() was called.
  EXPECT_EQ(seen, 700);
  EXPECT_EQ(clock.waiting(), 0);
  EXPECT_EQ(clock.readings(), 1);
}

}  // namespace
}  // namespace hvl::test
