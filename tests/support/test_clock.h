#pragma once

#include <condition_variable>
#include <mutex>

#include "app/base/time.h"

namespace hvl::test {

// The clock a test controls. Made with a start, it reads only its own time,
// which moves by `step` after each reading (0: only when set or advanced).
// Made without one, it reads the system clock moved by what set() and
// advance() give it. Either way it can be held: readings then wait until it is
// released, so a worker can be caught at the moment it asks for the time.
class TestClock : public Clock {
 public:
  static constexpr Micros kJanuary2026 = 1'767'225'600'000'000;

  TestClock() : _followsSystem(true) {}
  explicit TestClock(Micros start, Micros step = 0) : _value(start), _step(step), _followsSystem(false) {}

  Micros now() const override {
    std::unique_lock lock(_mutex);
    ++_readings;
    ++_waiting;
    _changed.notify_all();
    _changed.wait(lock, [this] { return !_held; });
    --_waiting;
    Micros value = _value;
    _value += _step;
    return _followsSystem ? systemClock().now() + value : value;
  }

  // The next reading (its own time), or the offset from the system clock.
  void set(Micros value) {
    std::lock_guard lock(_mutex);
    _value = value;
  }
  void advance(Micros by) {
    std::lock_guard lock(_mutex);
    _value += by;
  }
  // What the next reading gives, without reading (own time only).
  Micros peek() const {
    std::lock_guard lock(_mutex);
    return _value;
  }

  void hold() {
    std::lock_guard lock(_mutex);
    _held = true;
  }
  void release() {
    std::lock_guard lock(_mutex);
    _held = false;
    _changed.notify_all();
  }
  // Readings asked for so far (held ones included), and those held right now.
  int readings() const {
    std::lock_guard lock(_mutex);
    return _readings;
  }
  int waiting() const {
    std::lock_guard lock(_mutex);
    return _waiting;
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  mutable Micros _value = 0;
  Micros _step = 0;
  bool _followsSystem;
  bool _held = false;
  mutable int _readings = 0;
  mutable int _waiting = 0;
};

}  // namespace hvl::test
