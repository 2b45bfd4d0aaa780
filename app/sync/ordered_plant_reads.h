#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/revision_sync_readonly.h"
#include "app/sync/revision_sync_records.h"

namespace hvl {

// Reads plant records with up to `inFlight` exchanges at once, each on its own
// connection, and hands them back in the order of `ids`. A read may start as
// soon as any other one ends, up to `ahead` records past the oldest record
// not yet taken: one slow answer does not hold the others back, and no more
// than that is read past a failure.
//
// Every record is sent only after `beforeSend` has returned for it, on the
// thread that calls next(); a throw stops all further sending. Destruction
// waits for the reads in flight and sends nothing more. `client` and `ids`
// must outlive the object.
class OrderedPlantReads {
 public:
  OrderedPlantReads(RevisionSyncReadOnly& client, const std::vector<std::string>& ids, size_t inFlight, size_t ahead,
                    std::function<void()> beforeSend);
  ~OrderedPlantReads();
  OrderedPlantReads(const OrderedPlantReads&) = delete;
  OrderedPlantReads& operator=(const OrderedPlantReads&) = delete;

  // The record of the next id, or that read's failure; at most ids.size() calls.
  SyncPlantRecord next();

 private:
  struct Slot {
    std::optional<SyncPlantRecord> record;
    std::exception_ptr error;
    bool done = false;
  };
  void work();
  void stop();

  RevisionSyncReadOnly& _client;
  const std::vector<std::string>& _ids;
  const size_t _inFlight;
  const size_t _ahead;
  std::function<void()> _beforeSend;

  std::mutex _mutex;
  std::condition_variable _wanted;    // a worker: a record to read, or stop
  std::condition_variable _finished;  // next(): a read ended
  std::vector<Slot> _slots;
  std::deque<size_t> _queue;  // released to be sent, not yet picked up
  size_t _released = 0;       // records past beforeSend
  size_t _outstanding = 0;    // released and not yet ended
  size_t _taken = 0;
  bool _stopping = false;
  std::vector<std::thread> _workers;
};

}  // namespace hvl
