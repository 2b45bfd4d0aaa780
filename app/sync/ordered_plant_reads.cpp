/*
 * Worker threads fetch records by index into slots, while next() decides when each index may be
 * sent and hands the slots back in id order. One mutex guards the queue, the slots and the
 * counters, and is released around the slow calls.
 */
#include "app/sync/ordered_plant_reads.h"

#include <algorithm>

#include "app/base/errors.h"

namespace hvl {

OrderedPlantReads::OrderedPlantReads(RevisionSyncReadOnly& client, const std::vector<std::string>& ids, size_t inFlight,
                                     size_t ahead, std::function<void()> beforeSend)
    : _client(client),
      _ids(ids),
      _inFlight(std::max<size_t>(1, inFlight)),
      _ahead(std::max(_inFlight, ahead)),
      _beforeSend(std::move(beforeSend)),
      _slots(ids.size()) {
  const size_t workers = std::min(_inFlight, ids.size());
  _workers.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) _workers.emplace_back([this] { work(); });
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a thread still joinable
    // would terminate the process.
    stop();
    throw;
  }
}

OrderedPlantReads::~OrderedPlantReads() { stop(); }

void OrderedPlantReads::stop() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
    _queue.clear();
  }
  _wanted.notify_all();
  for (auto& worker : _workers)
    if (worker.joinable()) worker.join();
}

SyncPlantRecord OrderedPlantReads::next() {
  need(_taken < _ids.size(), "No plant record is left to read");
  std::unique_lock lock(_mutex);
  auto mayRelease = [this] {
    // With `_inFlight` 2, `_ahead` 4 and nothing taken, indexes 0 to 3 may go out, two at a time;
    // index 4 waits until record 0 is taken.
    return _released < _ids.size() && _outstanding < _inFlight && _released < _taken + _ahead;
  };
  while (true) {
    while (mayRelease()) {
      // Unlocked so that workers can store results meanwhile. They only lower `_outstanding`, so
      // the condition just tested still holds afterwards.
      lock.unlock();
      _beforeSend();
      lock.lock();
      _queue.push_back(_released++);
      ++_outstanding;
      _wanted.notify_one();
    }
    if (_slots[_taken].done) break;
    _finished.wait(lock, [&] { return _slots[_taken].done || mayRelease(); });
  }
  // The position advances before the rethrow, so a failed read uses up its turn.
  Slot slot = std::move(_slots[_taken++]);
  lock.unlock();
  if (slot.error) std::rethrow_exception(slot.error);
  return std::move(*slot.record);
}

void OrderedPlantReads::work() {
  std::unique_lock lock(_mutex);
  while (true) {
    _wanted.wait(lock, [this] { return _stopping || !_queue.empty(); });
    if (_stopping) return;
    const size_t index = _queue.front();
    _queue.pop_front();
    lock.unlock();
    Slot slot;
    try {
      slot.record = _client.plant(_ids[index]);
    } catch (...) {
      slot.error = std::current_exception();
    }
    slot.done = true;
    lock.lock();
    _slots[index] = std::move(slot);
    --_outstanding;
    _finished.notify_one();
  }
}

}  // namespace hvl
