#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "tests/peers/auth_service.h"
#include "tests/peers/nas_standin.h"
#include "tests/peers/sync_state.h"

namespace hvl::peers {

// Routes of the write side, for faults.
enum class WriteRoute { any, plants, uploadStart, uploadChunk, uploadInspect, uploadCommit, mutations, presentation };

// A fault of the write side, for the requests of its route. A refusal answers
// before anything is applied; every other switch changes the answer after
// the service applied the request.
struct WriteFault {
  WriteRoute route = WriteRoute::any;
  int times = 1;  // matching requests it applies to; -1 until cleared

  std::optional<int> refuse;  // answer this status (409, 412, 500, ...), nothing applied
  bool dropResponse = false;  // status and headers go out, then the connection closes
  // Members set on (or, for a null value, removed from) the answer object.
  std::optional<Json> patch;
  std::optional<std::string> body;         // raw answer text in place of the service's
  std::optional<std::string> contentType;  // "" sends none
  std::optional<int> status;               // status in place of the service's
  // The answer padded with white space inside the object to this many bytes;
  // with a Content-Length, or chunked without one.
  std::optional<size_t> oversize;
  bool oversizeDeclared = true;
  // The answer in pieces of this many bytes with this pause between them.
  size_t dripBytes = 0;
  int64_t dripMicros = 0;
  bool dripDeclared = true;  // with a Content-Length
};

// The write side of the sync service on the NAS stand-in, answering for the
// edition's sync host: plant PUT, the two photograph upload protocols (the
// publication upload and the replacement, told apart by the start body),
// photograph deletion and the presentation layouts. Every change is
// idempotent by request id: a request resent with its id gets the answer it
// got the first time, and the change is applied once. Plant and photograph
// changes go to the state's one change feed; layouts do not.
class SyncWriteService {
 public:
  static constexpr int64_t publicationChunk = 1048576;
  static constexpr int64_t replacementChunk = 262144;
  static constexpr int64_t maxPhotoBytes = 52428800;

  SyncWriteService(NasStandin& server, AuthService& auth, SyncServiceState& state);
  ~SyncWriteService();
  SyncWriteService(const SyncWriteService&) = delete;
  SyncWriteService& operator=(const SyncWriteService&) = delete;

  void addFault(WriteFault fault);
  void clearFaults();

  // An upload as the service holds it.
  struct Upload {
    std::string id;
    bool replacement = false;
    std::string requestId;
    std::string photoId;
    std::string plantId;
    std::string category;
    std::string sha256;
    int64_t bytes = 0;
    int64_t expectedRevision = 0;
    Json metadata;  // what the photograph's metadata becomes on commit
    std::string received;
    bool complete = false;
    Json result;  // the commit receipt once complete
  };
  std::optional<Upload> upload(const std::string& id) const;
  // How many requests changed the state (resends and refusals not counted).
  int appliedCount() const;

  // Entries with photographs of the shared categories (real PNG bytes) and a
  // layout, for the stand-in run alone.
  static void seedGallery(SyncServiceState& state, const std::string& actor);

 private:
  struct Answer {
    int status = 200;
    Json body;
  };
  using Handler = Answer (SyncWriteService::*)(const httplib::Request&, const std::string& actor);
  void serve(WriteRoute route, Handler handler, const httplib::Request& req, httplib::Response& res);
  std::optional<WriteFault> takeFault(WriteRoute route);
  // The stored answer of a resent request id, or a conflict when the id came
  // with other content; none for a fresh id.
  std::optional<Answer> replay(const std::string& requestId, const std::string& scope, const Json& body);
  Answer remember(const std::string& requestId, const std::string& scope, const Json& body, Answer answer);

  Answer putPlant(const httplib::Request& req, const std::string& actor);
  Answer startUpload(const httplib::Request& req, const std::string& actor);
  Answer sendChunk(const httplib::Request& req, const std::string& actor);
  Answer inspectUpload(const httplib::Request& req, const std::string& actor);
  Answer commitUpload(const httplib::Request& req, const std::string& actor);
  Answer mutate(const httplib::Request& req, const std::string& actor);
  Answer listLayouts(const httplib::Request& req, const std::string& actor);
  Answer publishLayout(const httplib::Request& req, const std::string& actor);
  Json uploadState(const Upload& upload) const;

  NasStandin& _server;
  AuthService& _auth;
  SyncServiceState& _state;
  std::vector<WriteFault> _faults;
  std::map<std::string, Upload> _uploads;
  struct Remembered {
    std::string scope;
    std::string body;  // canonical text of the request
    Answer answer;
  };
  std::map<std::string, Remembered> _requests;
  int _applied = 0;
};

}  // namespace hvl::peers
