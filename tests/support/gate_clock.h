#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/base/time.h"

namespace hvl::test {

// A clock whose readings wait while it is held, so a worker can be caught in
// the middle of a step (after it started, before it stamps anything).
class GateClock final : public Clock {
 public:
  Micros now() const override {
    std::unique_lock lock(_mutex);
    ++_readers;
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [this] { return !_held; });
    --_waiting;
    return systemClock().now() + _offset;
  }
  // Readings run this far ahead of the system clock.
  void setOffset(Micros offset) { _offset = offset; }
  void hold() {
    std::lock_guard lock(_mutex);
    _held = true;
  }
  void release() {
    std::lock_guard lock(_mutex);
    _held = false;
    _changed.notify_all();
  }
  // Readings made so far, and readings held right now.
  int readers() const {
    std::lock_guard lock(_mutex);
    return _readers;
  }
  int waiting() const {
    std::lock_guard lock(_mutex);
    return _waiting;
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  mutable int _readers = 0;
  mutable int _waiting = 0;
  bool _held = false;
  std::atomic<Micros> _offset{0};
};

}  // namespace hvl::test
