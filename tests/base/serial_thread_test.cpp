#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/base/serial_thread.h"

namespace hvl {
namespace {

// Tasks posted faster than they run still run one at a time, in order, on
// one thread other than the poster's, and ending the thread waits for all.
TEST(SerialThread, RunsWhatWasPostedInOrderAndEndsOnlyAfterIt) {
  std::vector<int> ran;
  std::atomic<int> running{0};
  bool overlapped = false;
  std::thread::id worker;
  bool oneWorker = true;
  const std::thread::id poster = std::this_thread::get_id();
  {
    SerialThread thread;
    for (int i = 0; i < 20; ++i)
      thread.post([&, i] {
        overlapped = overlapped || running.fetch_add(1) != 0;
        if (ran.empty()) worker = std::this_thread::get_id();
        oneWorker = oneWorker && std::this_thread::get_id() == worker;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran.push_back(i);
        running.fetch_sub(1);
      });
  }
  ASSERT_EQ(ran.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ran[size_t(i)], i);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(oneWorker);
  EXPECT_NE(worker, poster);
}

}  // namespace
}  // namespace hvl
