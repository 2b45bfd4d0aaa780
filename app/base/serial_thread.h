#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace hvl {

// One kept thread that runs the tasks posted to it one after another, in the
// order they were posted. Ending it waits for every task already posted.
// Making one throws std::system_error when no thread can be had.
class SerialThread {
 public:
  SerialThread() : _thread([this] { run(); }) {}
  ~SerialThread() {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _changed.notify_all();
    _thread.join();
  }
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(_mutex);
      _tasks.push_back(std::move(task));
    }
    _changed.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(_mutex);
    while (true) {
      _changed.wait(lock, [this] { return _stopping || !_tasks.empty(); });
      if (_tasks.empty()) return;  // stopping, nothing left to do
      std::function<void()> task = std::move(_tasks.front());
      _tasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::function<void()>> _tasks;
  bool _stopping = false;
  std::thread _thread;  // last: starts once the rest is made
};

}  // namespace hvl
