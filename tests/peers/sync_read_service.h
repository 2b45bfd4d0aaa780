#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/base/json.h"
#include "tests/peers/auth_service.h"
#include "tests/peers/nas_standin.h"
#include "tests/peers/sync_state.h"

namespace hvl::peers {

// What health and status say about the service. A null value leaves the key
// out of the answer; any other value is sent as it stands, so a test can
// send a wrong identity, a text where a boolean belongs, and so on.
struct SyncIdentity {
  Json status = "ok";
  Json service;  // the edition's sync service identity unless set
  Json productionData = true;
  Json authenticatedData = false;
  Json schema = "4C1";
  Json sourceSha256;  // the edition's expected source digest unless set
};

// Faults of the two paged listings.
enum class PageFault {
  none,
  repeatPrevious,  // a page after the first begins again with the previous page's last item
  outOfOrder,      // the page's items in reverse order
  cursorStuck,     // next_after stays at the request's cursor while has_more is true
  emptyWithMore,   // no items, has_more true
  cursorInvalid,   // next_after of the wrong type (changes: a text; photos: a number)
  endless,         // has_more always true
};

// Faults of the asset answer.
struct AssetFault {
  bool chunked = false;                        // no Content-Length
  std::optional<std::string> digestHeader;     // x-content-sha256 sent instead of the true digest
  bool omitDigest = false;                     // no x-content-sha256 at all
  std::optional<std::string> contentEncoding;  // header only; the bytes stay as they are
  bool flipFirstByte = false;                  // headers of the true bytes, first byte altered
  int64_t truncate = 0;                        // body this many bytes short (implies chunked)
  int64_t extend = 0;                          // body this many bytes long (implies chunked)
  std::optional<size_t> stallAfter;            // hold the body after this many bytes until released
  std::optional<int> status;                   // answer this status with no asset
  // A slow drip: the body in pieces of this many bytes, each after a pause.
  size_t dripBytes = 0;
  int64_t dripPauseMicros = 0;
};

// Runs under the state lock just before an answer is made, with how many
// requests of that kind came so far (1 for the first): a write that lands
// between two readings of a staging.
using ReadHook = std::function<void(int request)>;

// The read side of the sync service on the NAS stand-in, answering for the
// edition's sync host on the frame's server: health, status, the change feed
// and photograph listing paged with `after` and `limit`, single entries and
// assets by digest. Every request needs the Cloudflare Access headers the
// auth service checks; every request but health a live bearer token.
class SyncReadService {
 public:
  SyncReadService(NasStandin& server, AuthService& auth, SyncServiceState& state);
  ~SyncReadService();
  SyncReadService(const SyncReadService&) = delete;
  SyncReadService& operator=(const SyncReadService&) = delete;

  void setIdentity(SyncIdentity identity);
  // Items per page at most (the client asks for 100).
  void setPageSize(size_t size);
  void setChangesFault(PageFault fault);
  void setPhotosFault(PageFault fault);
  void setAssetFault(std::optional<AssetFault> fault);
  void setBeforeStatus(ReadHook hook);
  void setBeforePhotosPage(ReadHook hook);
  void setBeforeAsset(ReadHook hook);
  // Lets a stalled asset body go on.
  void releaseStalls();
  // Asset bodies now held at their stall point.
  int stalledBodies() const;

 private:
  struct Gate;
  bool admit(const httplib::Request& req, httplib::Response& res, bool needsSession);
  void health(const httplib::Request& req, httplib::Response& res);
  void status(const httplib::Request& req, httplib::Response& res);
  void changes(const httplib::Request& req, httplib::Response& res);
  void photos(const httplib::Request& req, httplib::Response& res);
  void plant(const httplib::Request& req, httplib::Response& res);
  void asset(const httplib::Request& req, httplib::Response& res);
  size_t pageLimit(const httplib::Request& req, httplib::Response& res, bool& ok) const;

  NasStandin& _server;
  AuthService& _auth;
  SyncServiceState& _state;
  SyncIdentity _identity;
  size_t _pageSize = 100;
  PageFault _changesFault = PageFault::none;
  PageFault _photosFault = PageFault::none;
  std::optional<AssetFault> _assetFault;
  ReadHook _beforeStatus, _beforePhotosPage, _beforeAsset;
  int _statusReads = 0, _photosPages = 0, _assetReads = 0;
  std::shared_ptr<Gate> _gate;
};

}  // namespace hvl::peers
