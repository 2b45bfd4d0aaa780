#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace hvl {

// Runs work(i) for every i below `count` on this thread and up to
// `maxThreads - 1` others, handing the indices out in order. What each call
// threw is kept at its index, for the caller to meet in its own order; with
// `stopAtFailure`, no further index is handed out after the first failure.
// When no thread can be had, this thread does what is left.
inline std::vector<std::exception_ptr> onThreads(size_t count, size_t maxThreads,
                                                 const std::function<void(size_t)>& work, bool stopAtFailure = false) {
  std::vector<std::exception_ptr> failures(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto run = [&] {
    for (size_t i; !(stopAtFailure && failed) && (i = next++) < count;) {
      try {
        work(i);
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < std::min(maxThreads, count); ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (std::jthread& helper : helpers) helper.join();
  return failures;
}

}  // namespace hvl
