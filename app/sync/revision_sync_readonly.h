#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/net/http_client.h"
#include "app/sync/https_transport.h"
#include "app/sync/revision_sync_records.h"
#include "app/sync/sync_preview_failure.h"

namespace hvl {

// Waits of the read client; tests shorten them.
struct RevisionSyncTimeouts {
  // Plain JSON reads.
  Micros readHeaders = 25 * kMicrosPerSecond;
  Micros readIdle = 25 * kMicrosPerSecond;
  // The single-photograph check held in memory.
  Micros photoHeaders = 30 * kMicrosPerSecond;
  Micros photoIdle = 50 * kMicrosPerSecond;
  // The streamed photograph, through the transport.
  Micros assetDeadline = 120 * kMicrosPerSecond;
  // Only a backstop: plain reads are bounded by the two waits above and
  // their size limit; this keeps a trickling server from holding a read
  // for ever.
  Micros readBackstop = 15 * 60 * kMicrosPerSecond;
};

// The read-only client of the edition's sync service. It proves the address
// is the approved service (verifyHealth, sent without the bearer token), then
// that the server holds the expected baseline (status), and only then reads
// records and photographs. Synchronous; `close` may be called from another
// thread to abort a plain read or a single-photograph download in flight.
class RevisionSyncReadOnly {
 public:
  static constexpr uint64_t maxResponseBytes = 1048576;
  static constexpr int maxPages = 100;

  RevisionSyncReadOnly(std::string token, std::string accessClientId, std::string accessClientSecret,
                       std::string endpoint, RevisionSyncTimeouts timeouts = {});
  ~RevisionSyncReadOnly();
  RevisionSyncReadOnly(const RevisionSyncReadOnly&) = delete;
  RevisionSyncReadOnly& operator=(const RevisionSyncReadOnly&) = delete;

  // The sync origin for a saved authentication address.
  static std::string endpointForAuth(std::string_view savedAuthAddress);

  void close();
  void verifyHealth();
  SyncStatus status();
  std::vector<SyncChange> allChanges() { return allChanges(maxPages); }
  // At most `pageLimit` pages: a staging sizes the read by the feed's length.
  std::vector<SyncChange> allChanges(int64_t pageLimit);
  std::vector<SyncPhotoMeta> allPhotos();
  SyncPlantRecord plant(const std::string& id);
  void streamVerifiedPhotoTo(const SyncPhotoMeta& photo, const std::function<void(std::string_view)>& onChunk,
                             const std::function<bool()>& authorized);
  std::string downloadVerifiedPhoto(const SyncPhotoMeta& photo);
  int64_t verifyPhoto(const SyncPhotoMeta& photo);
  HttpsTransport applicationUpdateTransport(std::function<bool()> authorized);

  const std::string& endpoint() const { return _endpoint; }
  // What a transport for the same session is built from.
  const std::string& token() const { return _token; }
  const std::string& accessClientId() const { return _accessClientId; }
  const std::string& accessClientSecret() const { return _accessClientSecret; }
  // Exactly `Authorization` (bearer token), `CF-Access-Client-Id` and
  // `CF-Access-Client-Secret`, for HttpsTransport::https.
  net::Headers transportHeaders() const;
  bool healthVerified() const { return _healthVerified.load(); }
  bool baselineVerified() const { return _baselineVerified.load(); }

  Json _get(const std::string& path, bool login = true);
  static Json _decode(int status, std::string_view body);
  void _requireBaseline() const;

 private:
  net::Headers _cloudflare() const;
  net::Headers _authenticated() const;
  std::string _resolve(const std::string& path) const;

  std::string _endpoint;
  std::string _token;
  std::string _accessClientId;
  std::string _accessClientSecret;
  RevisionSyncTimeouts _timeouts;
  std::unique_ptr<net::HttpClient> _client;
  std::atomic<bool> _healthVerified{false};
  std::atomic<bool> _baselineVerified{false};
};

}  // namespace hvl
