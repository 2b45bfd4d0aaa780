#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "app/publication/outbox_store.h"
#include "app/sync/https_transport.h"

namespace hvl {

// Sends the archived publication of one outbox to the NAS, one request per
// runOne. Any failure leaves the dispatcher failed for good: a publication
// only goes on through a new dispatcher, whose first call turns an
// interrupted chunk or commit into an inspection of the upload, so nothing
// is ever sent past a failure on a guess.
class ChunkReadAhead;
class SpeculativeExchange;
class AheadThread;

class PublicationDispatcher {
 public:
  // The only constructor: the transport must be bound to the edition's sync
  // origin ("Authenticated publication requires the approved edition NAS").
  static PublicationDispatcher authenticatedTest(OutboxStore outbox, HttpsTransport transport);

  PublicationDispatcher(const PublicationDispatcher&) = delete;
  PublicationDispatcher& operator=(const PublicationDispatcher&) = delete;
  PublicationDispatcher(PublicationDispatcher&& other) noexcept;
  ~PublicationDispatcher();

  // Sends the next request and records its response: true; false when the
  // record asks for nothing more. One call at a time.
  bool runOne();

  bool running() const { return _running.load(); }
  bool failed() const { return _failed.load(); }
  bool recoveryDone() const { return _recoveryDone.load(); }
  // CPU time spent reading chunks ahead, off the calling thread.
  double readAheadCpuSeconds() const;
  // Requests that went out on a connection made while their predecessor's
  // response committed.
  int64_t speculationsSent() const { return _speculationsSent; }
  // CPU time of the threads those requests were started on, once ended.
  double speculationCpuSeconds() const;

  // The word a refused response is reported with, and the phase of a request.
  static std::string _errorWord(const std::string& body);
  static std::string _phaseWord(const PublicationRequest& request);

 private:
  PublicationDispatcher(OutboxStore outbox, HttpsTransport transport);
  bool _send();
  // A thread to start a request ahead on, other than `busy`.
  AheadThread& _freeThread(const AheadThread* busy);

  OutboxStore _outbox;
  HttpsTransport _transport;
  // What this run may reuse between its calls; goes with the dispatcher.
  std::unique_ptr<OutboxRunCache> _cache = std::make_unique<OutboxRunCache>();
  // Without a run of its own caller, the dispatcher keeps its connection
  // between its calls; it is closed with the dispatcher.
  std::unique_ptr<OutboxRunCache::KeepConnections> _keep;
  // The next chunk, read and hashed while this one is sent and recorded.
  std::unique_ptr<ChunkReadAhead> _ahead;
  // The next request, connected and held before its first byte, and the
  // threads such requests run on (two: a chunk's successor is connected
  // while the chunk itself is on its way); declared after what they use, the
  // request before the threads, so it is withheld and ended first.
  std::array<std::unique_ptr<AheadThread>, 2> _aheadThreads;
  std::unique_ptr<SpeculativeExchange> _speculation;
  int64_t _speculationsSent = 0;
  std::shared_ptr<std::atomic<int64_t>> _speculationCpu = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<bool> _running{false};
  std::atomic<bool> _recoveryDone{false};
  std::atomic<bool> _failed{false};
};

}  // namespace hvl
