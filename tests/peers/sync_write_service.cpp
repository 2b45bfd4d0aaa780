/*
 * Answers the write requests of a sync API under one lock and can distort each answer on demand.
 * The constructor binds every route to serve, which checks access and session, takes a matching
 * fault, runs the handler while the server's state mutex is held, and shapes the reply after
 * releasing it. Handlers validate the body, look for a stored answer to the same request id, check
 * the expected revision, change the shared state and store the receipt, in that order. A
 * photograph upload spans several requests: start creates an entry in _uploads, chunks append to
 * it, and commit moves the bytes into the state.
 */
#include "tests/peers/sync_write_service.h"

#include <charconv>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "app/base/sha256.h"
#include "app/platform/token.h"
#include "edition_constants.h"
#include "tests/peers/sample_images.h"

namespace hvl::peers {
namespace {

constexpr const char* kUploads = "/sync/v1/photo-uploads";
// Ends in a slash, unlike kUploads, so putPlant cuts exactly this length while uploadIdOf has to
// skip one character more.
constexpr const char* kPlantPrefix = "/sync/v1/plants/";

Json problem(const std::string& message) { return Json{{"error", message}}; }

// A key that is present but holds a number or null counts as missing, so handlers can read the
// value as a string afterwards without a type error.
bool isText(const Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string();
}

// Yields a value for JSON integers alone: 2 passes, 2.0 and "2" do not. Callers must test the
// result before dereferencing it.
std::optional<int64_t> integer(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values above the signed maximum, such as 9223372036854775808, would turn negative in
  // the conversion below and could slip past range checks.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return it->get<int64_t>();
}

// Missing and non-string values both become "", so a check against a pattern or a fixed word also
// covers absence. Where an empty string is acceptable, callers ask isText as well.
std::string text(const Json& body, const char* key) { return isText(body, key) ? body[key].get<std::string>() : ""; }

// The categories accepted for new uploads and layouts. seedGallery keeps its own list of the same
// five, so a change here has to be made there too.
bool sharedCategory(const std::string& category) {
  return category == "whole" || category == "leaf" || category == "bark_stem" || category == "flower" ||
         category == "fruit";
}

// Between 1 and 128 characters with no slash or space, so an id fits into a single path segment.
// The pattern is static because compiling a std::regex is costly.
bool isId(const std::string& value) {
  static const std::regex pattern("^[A-Za-z0-9_:.@-]{1,128}$");
  return std::regex_match(value, pattern);
}

// The request's JSON object, or none when the body is not one.
std::optional<Json> objectBody(const httplib::Request& req) {
  // Text that fails to parse and valid JSON of another kind, such as an array, end in the same
  // empty result, so handlers need one test for both.
  try {
    Json body = parseJson(req.body);
    if (body.is_object()) return body;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Cuts the id out of both path shapes: "/sync/v1/photo-uploads/ab/commit" gives "ab", and without
// a further slash the whole rest is taken. The path must be longer than kUploads or substr throws;
// the route patterns see to that.
std::string uploadIdOf(const std::string& path) {
  std::string rest = path.substr(std::string(kUploads).size() + 1);
  return rest.substr(0, rest.find('/'));
}

// Wall clock time since the Unix epoch, the same unit as the fixed updated_at in seedGallery.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SyncWriteService::SyncWriteService(NasStandin& server, AuthService& auth, SyncServiceState& state)
    : _server(server), _auth(auth), _state(state) {
  const std::string host(edition::syncHost);
  // Wraps a member function so that every route passes through serve. The lambdas capture this,
  // and the copy and assignment operators are deleted, so the service must stay alive for as long
  // as the server can call its routes.
  auto bind = [this](WriteRoute route, Handler handler) {
    return [this, route, handler](const httplib::Request& req, httplib::Response& res) {
      serve(route, handler, req, res);
    };
  };
  // The hexadecimal shape matches the ids that startUpload hands out. The same pattern serves
  // PATCH and GET, and commit adds its suffix.
  const std::string upload = "/sync/v1/photo-uploads/[a-f0-9]{32}";
  _server.routePatternForHost(host, "PUT", "/sync/v1/plants/[^/]+",
                              bind(WriteRoute::plants, &SyncWriteService::putPlant));
  _server.routeForHost(host, "POST", kUploads, bind(WriteRoute::uploadStart, &SyncWriteService::startUpload));
  _server.routePatternForHost(host, "PATCH", upload, bind(WriteRoute::uploadChunk, &SyncWriteService::sendChunk));
  _server.routePatternForHost(host, "GET", upload, bind(WriteRoute::uploadInspect, &SyncWriteService::inspectUpload));
  _server.routePatternForHost(host, "POST", upload + "/commit",
                              bind(WriteRoute::uploadCommit, &SyncWriteService::commitUpload));
  _server.routeForHost(host, "POST", "/sync/v1/photo-mutations",
                       bind(WriteRoute::mutations, &SyncWriteService::mutate));
  // Listing and publishing share one WriteRoute, so a fault for presentation that applies once is
  // used up by whichever of the two requests comes first.
  _server.routeForHost(host, "GET", "/sync/v1/photo-presentation",
                       bind(WriteRoute::presentation, &SyncWriteService::listLayouts));
  _server.routeForHost(host, "POST", "/sync/v1/photo-presentation",
                       bind(WriteRoute::presentation, &SyncWriteService::publishLayout));
}

SyncWriteService::~SyncWriteService() = default;

// Faults queue in the order they were added, and takeFault gives the earliest match, so an
// open-ended fault hides later ones for the same route.
void SyncWriteService::addFault(WriteFault fault) {
  std::lock_guard lock(_server.stateMutex());
  _faults.push_back(std::move(fault));
}

void SyncWriteService::clearFaults() {
  std::lock_guard lock(_server.stateMutex());
  _faults.clear();
}

// Returns a copy, received bytes included, so the caller can look at it after the lock is gone
// while further chunks arrive.
std::optional<SyncWriteService::Upload> SyncWriteService::upload(const std::string& id) const {
  std::lock_guard lock(_server.stateMutex());
  auto it = _uploads.find(id);
  if (it == _uploads.end()) return std::nullopt;
  return it->second;
}

// A start, each accepted chunk and the first commit count separately: an upload sent in one chunk
// adds 3.
int SyncWriteService::appliedCount() const {
  std::lock_guard lock(_server.stateMutex());
  return _applied;
}

// Must run with the state mutex held, since it edits _faults without locking. The fault is copied
// before its count drops, because erase destroys the element. With times at 2 the second match
// removes it; a count of -1 is never lowered and stays until clearFaults.
std::optional<WriteFault> SyncWriteService::takeFault(WriteRoute route) {
  for (auto it = _faults.begin(); it != _faults.end(); ++it) {
    if (it->route != WriteRoute::any && it->route != route) continue;
    WriteFault fault = *it;
    if (it->times > 0 && --it->times == 0) _faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Turns a request into an answer in two phases. The locked block decides status and body and
// applies the change; the rest only alters how the answer is sent. A lost or garbled reply
// therefore still leaves the change in place, which lets a client's resend be tested.
void SyncWriteService::serve(WriteRoute route, Handler handler, const httplib::Request& req, httplib::Response& res) {
  std::optional<WriteFault> fault;
  Answer answer;
  {
    // Held through the handler so that its revision check and its change are one step for
    // concurrent requests. Handlers work on members directly and must not call upload or
    // appliedCount, which take this same lock.
    std::lock_guard lock(_server.stateMutex());
    if (!_auth.accessAllowed(req)) {
      // What Cloudflare Access answers a request without its service token.
      res.status = 403;
      res.set_content("<html><body>Forbidden</body></html>", "text/html");
      return;
    }
    // Access and session are checked before takeFault, so a request turned away with 403 or 401
    // does not use up a fault.
    auto actor = _auth.sessionUser(req);
    if (!actor) return NasStandin::error(res, 401, "Authentication required.");
    fault = takeFault(route);
    // The handler is skipped, so nothing is stored under the request id and a later resend is
    // treated as new. The other switches of the fault still act on this refusal.
    if (fault && fault->refuse) {
      answer = {*fault->refuse, problem("Refused.")};
    } else {
      answer = (this->*handler)(req, *actor);
    }
  }

  // Without a fault the defaults leave the answer as it is, so the code below needs no separate
  // path.
  WriteFault f = fault.value_or(WriteFault{});
  // Touches the outgoing answer only. The copy stored by remember keeps its original members, so a
  // replay without a fault returns the unpatched receipt.
  if (f.patch && answer.body.is_object()) {
    for (const auto& [key, value] : f.patch->items()) {
      if (value.is_null()) {
        answer.body.erase(key);
      } else {
        answer.body[key] = value;
      }
    }
  }
  // Shared because the content providers below run after serve has returned. A raw body replaces
  // the patched answer entirely.
  auto text = std::make_shared<std::string>(f.body ? *f.body : jsonText(answer.body));
  // Pads but never shortens. The spaces go right after the opening brace, where JSON allows white
  // space, so the object still parses: {"ok":true} has 11 bytes, and a target of 20 puts 9 spaces
  // in front of "ok". Other text gets them at its end.
  if (f.oversize && text->size() < *f.oversize) {
    std::string padding(*f.oversize - text->size(), ' ');
    if (!text->empty() && (*text)[0] == '{') {
      text->insert(1, padding);
    } else {
      text->append(padding);
    }
  }
  res.status = f.status.value_or(answer.status);
  std::string type = f.contentType.value_or("application/json");
  // The provider fails on its first call, after the headers with the full length have been
  // prepared, so the client sees a reply cut off before its body.
  if (f.dropResponse) {
    res.set_content_provider(text->size(), type, [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  size_t piece = f.dripBytes > 0 ? f.dripBytes : 16384;
  int64_t pause = f.dripBytes > 0 ? f.dripMicros : 0;
  // Sends one piece per call, with the pause before each piece except the first. No lock is held
  // here, so a slow drip does not stall other requests. The offset must not exceed the text size,
  // or the subtraction wraps around.
  auto write = [text, piece, pause](size_t offset, httplib::DataSink& sink) {
    if (offset > 0 && pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
    size_t n = std::min(piece, text->size() - offset);
    return sink.write(text->data() + offset, n);
  };
  // Either undeclared switch is enough to omit the length. A padded answer with a declared length
  // and no drip goes out through plain set_content at the end.
  bool chunked = (f.oversize && !f.oversizeDeclared) || (f.dripBytes > 0 && !f.dripDeclared);
  if (chunked) {
    res.set_chunked_content_provider(type, [text, write](size_t offset, httplib::DataSink& sink) {
      // Without a length the server cannot tell where the body ends, so the provider has to call
      // done itself once all the text is out.
      if (offset >= text->size()) {
        sink.done();
        return true;
      }
      return write(offset, sink);
    });
  } else if (f.dripBytes > 0) {
    res.set_content_provider(text->size(), type,
                             [write](size_t offset, size_t, httplib::DataSink& sink) { return write(offset, sink); });
  } else {
    res.set_content(*text, type);
  }
}

// Has to run before any check against current state. The first send may have moved the revision,
// so an honest resend would otherwise fail with a conflict instead of getting its receipt.
std::optional<SyncWriteService::Answer> SyncWriteService::replay(const std::string& requestId, const std::string& scope,
                                                                 const Json& body) {
  auto it = _requests.find(requestId);
  if (it == _requests.end()) return std::nullopt;
  // The scope separates kinds of requests, and for plants also the entry, so one id cannot serve
  // two operations. The whole body is compared, so even a changed expected_revision is a conflict.
  if (it->second.scope != scope || it->second.body != canonicalText(body, CanonicalForm::storage))
    return Answer{409, problem("Request id already used for another request.")};
  return it->second.answer;
}

// Call this last, with the same id, scope and body that went to replay. It stores the answer and
// counts the change in one place; sendChunk and commitUpload have no request id and count for
// themselves.
SyncWriteService::Answer SyncWriteService::remember(const std::string& requestId, const std::string& scope,
                                                    const Json& body, Answer answer) {
  // Only accepted requests are remembered: a refused one may be sent again.
  if (answer.status == 200 || answer.status == 201) {
    _requests[requestId] = {scope, canonicalText(body, CanonicalForm::storage), answer};
    ++_applied;
  }
  return answer;
}

// Creates or updates an entry. The id in the path must equal the one inside the plant, so a body
// cannot land on another entry.
SyncWriteService::Answer SyncWriteService::putPlant(const httplib::Request& req, const std::string& actor) {
  std::string id = req.path.substr(std::string(kPlantPrefix).size());
  auto body = objectBody(req);
  if (!body || !isText(*body, "request_id") || !integer(*body, "expected_revision") || !isText(*body, "device") ||
      !body->contains("plant") || !(*body)["plant"].is_object())
    return {400, problem("Invalid plant request.")};
  Json plant = (*body)["plant"];
  if (!isId(id) || text(plant, "id") != id || !plant.contains("deleted") || !plant["deleted"].is_boolean() ||
      !plant.contains("fields") || !plant["fields"].is_object() || !plant.contains("traits") ||
      !plant["traits"].is_object())
    return {400, problem("Invalid plant entry.")};
  std::string requestId = text(*body, "request_id");
  if (auto again = replay(requestId, "plant:" + id, *body)) return *again;

  auto entry = _state.entry(id);
  // An unknown entry counts as revision 0, so a client creates one by expecting 0 and gets 201. If
  // the stored revision is 3, a request expecting 2 gets 409 along with the 3 it needs to try
  // again.
  int64_t current = entry ? entry->revision : 0;
  if (*integer(*body, "expected_revision") != current)
    return {409, Json{{"error", "Revision conflict."}, {"revision", current}}};
  auto event = _state.publishPlant(plant, actor);
  Json receipt{
      {"ok", true}, {"id", id}, {"seq", event.seq}, {"revision", event.revision}, {"operation", event.operation}};
  return remember(requestId, "plant:" + id, *body, {current == 0 ? 201 : 200, receipt});
}

// The offset is the number of bytes received so far, which is also where the next chunk must
// begin. A client that lost an answer can resume from it. The result member appears only after
// commit.
Json SyncWriteService::uploadState(const Upload& upload) const {
  Json out{{"upload_id", upload.id},
           {"photo_id", upload.photoId},
           {"plant_id", upload.plantId},
           {"bytes", upload.bytes},
           {"state", upload.complete ? "complete" : "open"},
           {"offset", int64_t(upload.received.size())},
           {"chunk_max", upload.replacement ? replacementChunk : publicationChunk}};
  if (upload.complete) out["result"] = upload.result;
  return out;
}

// Opens an upload without touching the photograph itself. A resend returns the answer as first
// given, with offset 0, even if chunks have arrived since; inspectUpload gives the present offset.
SyncWriteService::Answer SyncWriteService::startUpload(const httplib::Request& req, const std::string&) {
  auto body = objectBody(req);
  if (!body) return {400, problem("Invalid upload request.")};
  // The mere presence of "operation" selects the replacement protocol, so any value but "replace"
  // is refused rather than treated as a publication.
  bool replacement = body->contains("operation");
  if (replacement && text(*body, "operation") != "replace") return {400, problem("Unsupported upload operation.")};
  static const std::regex digest("^[a-f0-9]{64}$");
  auto bytes = integer(*body, "bytes");
  std::string citation = text(*body, "citation");
  bool valid = isId(text(*body, "photo_id")) && isId(text(*body, "plant_id")) && isText(*body, "request_id") &&
               std::regex_match(text(*body, "sha256"), digest) && bytes && *bytes >= 1 && *bytes <= maxPhotoBytes &&
               !citation.empty() && citation.size() <= 2400 && !text(*body, "file_name").empty() &&
               !text(*body, "device").empty();
  // A replacement names the revision it replaces and takes its category from the stored
  // photograph, while a publication has to bring a category of its own.
  if (replacement) {
    auto expected = integer(*body, "expected_revision");
    valid = valid && expected && *expected >= 1;
  } else {
    valid = valid && sharedCategory(text(*body, "category"));
  }
  if (!valid) return {400, problem("Invalid upload request.")};
  std::string requestId = text(*body, "request_id");
  std::string scope = replacement ? "replace" : "upload";
  if (auto again = replay(requestId, scope, *body)) return *again;

  Upload upload;
  upload.replacement = replacement;
  upload.requestId = requestId;
  upload.photoId = text(*body, "photo_id");
  upload.plantId = text(*body, "plant_id");
  upload.sha256 = text(*body, "sha256");
  upload.bytes = *bytes;
  upload.metadata = Json{{"citation", citation}};
  if (replacement) {
    auto photo = _state.photo(upload.photoId);
    upload.expectedRevision = *integer(*body, "expected_revision");
    // A photograph under another plant is reported as unknown, before its revision is compared or
    // disclosed.
    if (!photo || photo->plantId != upload.plantId) return {404, problem("Unknown photograph.")};
    if (photo->revision != upload.expectedRevision)
      return {409, Json{{"error", "Revision conflict."}, {"revision", photo->revision}}};
    upload.category = photo->category;
  } else {
    auto plant = _state.entry(upload.plantId);
    // New photographs need a living entry, so the plant has to be published first.
    if (!plant || plant->deleted) return {409, problem("Unknown or deleted plant.")};
    if (_state.knowsPhoto(upload.photoId)) return {409, problem("Photograph already exists.")};
    upload.category = text(*body, "category");
  }
  // Optional members are copied only when they are text; the two after them were already checked
  // to be non-empty.
  for (const char* key : {"credit", "source"})
    if (isText(*body, key)) upload.metadata[key] = (*body)[key];
  upload.metadata["file_name"] = (*body)["file_name"];
  upload.metadata["device"] = (*body)["device"];
  // The chunk, inspect and commit routes match exactly 32 characters, so an id of another length
  // could never be reached again.
  upload.id = newToken().substr(0, 32);
  // Taken before the upload is moved into the map, which leaves the local object without its
  // contents.
  Json answer = uploadState(upload);
  _uploads[upload.id] = std::move(upload);
  return remember(requestId, scope, *body, {201, answer});
}

// Appends one chunk at the current end. With no request id, the offset guards against applying a
// chunk twice: a resend of one already taken no longer matches and gets 409 with the offset to go
// on from.
SyncWriteService::Answer SyncWriteService::sendChunk(const httplib::Request& req, const std::string&) {
  auto it = _uploads.find(uploadIdOf(req.path));
  if (it == _uploads.end()) return {404, problem("Unknown upload.")};
  Upload& upload = it->second;
  if (upload.complete) return {409, problem("Upload already committed.")};
  if (req.get_header_value("Content-Type") != "application/octet-stream")
    return {415, problem("Chunks are application/octet-stream.")};
  const std::string offsetText = req.get_header_value("X-Upload-Offset");
  int64_t offset = -1;
  // The whole header must be digits: "12x" stops early, an empty value is an error, and a negative
  // number parses but fails the last test.
  auto [at, error] = std::from_chars(offsetText.data(), offsetText.data() + offsetText.size(), offset);
  if (error != std::errc() || at != offsetText.data() + offsetText.size() || offset < 0)
    return {400, problem("Invalid upload offset.")};
  if (offset != int64_t(upload.received.size()))
    return {409, Json{{"error", "Offset conflict."}, {"offset", int64_t(upload.received.size())}}};
  int64_t limit = upload.replacement ? replacementChunk : publicationChunk;
  int64_t size = int64_t(req.body.size());
  // A replacement of 600000 bytes goes as 262144, 262144 and 75712. The sum cannot overflow, since
  // the offset equals what was received and the size has passed the chunk limit by then. Empty
  // chunks are refused because they would make no progress.
  if (size < 1 || size > limit || offset + size > upload.bytes) return {413, problem("Invalid chunk length.")};
  upload.received += req.body;
  ++_applied;
  return {200, uploadState(upload)};
}

SyncWriteService::Answer SyncWriteService::inspectUpload(const httplib::Request& req, const std::string&) {
  auto it = _uploads.find(uploadIdOf(req.path));
  if (it == _uploads.end()) return {404, problem("Unknown upload.")};
  return {200, uploadState(it->second)};
}

// Turns a full upload into a photograph. Length and digest are checked first, then the state is
// checked again, because another request may have changed it since the start.
SyncWriteService::Answer SyncWriteService::commitUpload(const httplib::Request& req, const std::string& actor) {
  auto it = _uploads.find(uploadIdOf(req.path));
  if (it == _uploads.end()) return {404, problem("Unknown upload.")};
  Upload& upload = it->second;
  // A repeated commit gets the stored receipt and is not counted or applied again.
  if (upload.complete) return {200, upload.result};
  if (int64_t(upload.received.size()) != upload.bytes) return {409, problem("Upload is incomplete.")};
  if (sha256Hex(upload.received) != upload.sha256) return {422, problem("Uploaded bytes differ from their digest.")};

  SyncServiceState::Photo photo;
  photo.id = upload.photoId;
  photo.plantId = upload.plantId;
  photo.category = upload.category;
  // Metadata must be set before the time stamp is written through it on the next line. The stamp
  // goes on the photograph's copy and leaves the upload's metadata alone.
  photo.metadata = upload.metadata;
  (*photo.metadata)["updated_at"] = nowMicros();
  if (upload.replacement) {
    // The revision was right at the start, but a second replacement or a deletion may have come in
    // between. A photograph that is gone is reported as revision 0.
    auto current = _state.photo(upload.photoId);
    if (!current || current->revision != upload.expectedRevision)
      return {409, Json{{"error", "Revision conflict."}, {"revision", current ? current->revision : 0}}};
  } else if (_state.knowsPhoto(upload.photoId)) {
    return {409, problem("Photograph already exists.")};
  }
  auto event = _state.putPhoto(photo, upload.received, actor);
  // Set only after putPhoto, so a refused commit leaves the upload open.
  upload.complete = true;
  upload.result = Json{{"ok", true},
                       {"id", upload.photoId},
                       {"plant_id", upload.plantId},
                       {"category", upload.category},
                       {"sha256", upload.sha256},
                       {"bytes", upload.bytes},
                       {"revision", event.revision},
                       {"operation", upload.replacement ? "replace" : "create"},
                       {"seq", event.seq}};
  ++_applied;
  return {200, upload.result};
}

// Deletes one photograph and then repairs the layout it was shown in, both under the lock that
// serve holds.
SyncWriteService::Answer SyncWriteService::mutate(const httplib::Request& req, const std::string& actor) {
  auto body = objectBody(req);
  auto expected = body ? integer(*body, "expected_revision") : std::nullopt;
  if (!body || text(*body, "operation") != "delete" || !isId(text(*body, "photo_id")) ||
      !isId(text(*body, "plant_id")) || !isText(*body, "request_id") || !expected || *expected < 1)
    return {400, problem("Invalid photograph mutation.")};
  std::string requestId = text(*body, "request_id");
  if (auto again = replay(requestId, "delete", *body)) return *again;
  std::string photoId = text(*body, "photo_id");
  auto photo = _state.photo(photoId);
  if (!photo || photo->plantId != text(*body, "plant_id")) return {404, problem("Unknown photograph.")};
  if (photo->revision != *expected) return {409, Json{{"error", "Revision conflict."}, {"revision", photo->revision}}};
  auto event = _state.deletePhoto(photoId, actor);
  // A deleted photograph leaves its layout; the layout moves on a revision.
  auto layout = _state.layout(photo->plantId, photo->category);
  auto& ids = layout.orderedIds;
  // With ids a, b, c and primary a, deleting a leaves b, c with b as primary; deleting b would
  // keep a. When the last one goes, the primary is cleared. The raised revision makes a layout
  // request based on the old order fail with a conflict.
  if (auto at = std::find(ids.begin(), ids.end(), photoId); at != ids.end()) {
    ids.erase(at);
    if (layout.primaryId == photoId)
      layout.primaryId = ids.empty() ? std::nullopt : std::optional<std::string>(ids.front());
    layout.revision += 1;
    _state.putLayout(layout);
  }
  Json receipt{{"ok", true},
               {"id", photoId},
               {"plant_id", photo->plantId},
               {"revision", event.revision},
               {"operation", "delete"},
               {"seq", event.seq}};
  return remember(requestId, "delete", *body, {200, receipt});
}

namespace {

// One form for listings, receipts and conflicts, so a client can take the revision and fingerprint
// for its next request from any of them. A missing primary is written as null rather than left
// out.
Json layoutJson(const SyncServiceState::Layout& layout) {
  Json ids = Json::array();
  for (const auto& id : layout.orderedIds) ids.push_back(id);
  return Json{
      {"plant_id", layout.plantId},  {"category", layout.category},
      {"revision", layout.revision}, {"fingerprint", SyncServiceState::layoutFingerprint(layout)},
      {"ordered_ids", ids},          {"primary_id", layout.primaryId ? Json(*layout.primaryId) : Json(nullptr)}};
}

}  // namespace

SyncWriteService::Answer SyncWriteService::listLayouts(const httplib::Request&, const std::string&) {
  Json layouts = Json::array();
  for (const auto& layout : _state.layouts()) layouts.push_back(layoutJson(layout));
  return {200, Json{{"layouts", layouts}}};
}

// Replaces the order and primary of one plant and category as a whole. Order counts as content: at
// revision 3, sending a, b again as b, a gives revision 4, while the same order and primary stay
// at 3.
SyncWriteService::Answer SyncWriteService::publishLayout(const httplib::Request& req, const std::string&) {
  auto body = objectBody(req);
  auto expected = body ? integer(*body, "expected_revision") : std::nullopt;
  if (!body || !isId(text(*body, "plant_id")) || !sharedCategory(text(*body, "category")) ||
      !isText(*body, "request_id") || !expected || *expected < 0 || !isText(*body, "expected_fingerprint") ||
      !body->contains("ordered_ids") || !(*body)["ordered_ids"].is_array())
    return {400, problem("Invalid photograph layout.")};
  std::string requestId = text(*body, "request_id");
  if (auto again = replay(requestId, "layout", *body)) return *again;

  SyncServiceState::Layout next;
  next.plantId = text(*body, "plant_id");
  next.category = text(*body, "category");
  std::set<std::string> seen;
  for (const auto& id : (*body)["ordered_ids"]) {
    if (!id.is_string()) return {400, problem("Invalid photograph layout.")};
    auto photo = _state.photo(id.get<std::string>());
    // The insert into seen fails for an id that was already listed, so duplicates are refused by
    // the same test as foreign photographs.
    if (!photo || photo->plantId != next.plantId || photo->category != next.category || !seen.insert(photo->id).second)
      return {422, problem("Layout names photographs outside its entry and category.")};
    next.orderedIds.push_back(photo->id);
  }
  // A missing primary_id is treated as null. Both branches give a temporary, which the reference
  // keeps alive to the end of the method.
  const Json& primary = body->contains("primary_id") ? (*body)["primary_id"] : Json(nullptr);
  // An empty layout must have no primary, and any other layout must name one of its own
  // photographs.
  if (next.orderedIds.empty() ? !primary.is_null() : !primary.is_string() || !seen.count(primary.get<std::string>()))
    return {422, problem("Invalid primary photograph.")};
  if (primary.is_string()) next.primaryId = primary.get<std::string>();

  auto current = _state.layout(next.plantId, next.category);
  // The revision is compared first, so 412 means that the numbers agree but the contents do not.
  // Both answers carry the current layout for the client to start again from.
  if (current.revision != *expected)
    return {409, Json{{"error", "Layout revision conflict."}, {"layout", layoutJson(current)}}};
  if (SyncServiceState::layoutFingerprint(current) != text(*body, "expected_fingerprint"))
    return {412, Json{{"error", "Layout fingerprint differs."}, {"layout", layoutJson(current)}}};
  // An unchanged layout keeps its revision.
  next.revision = current.orderedIds == next.orderedIds && current.primaryId == next.primaryId ? current.revision
                                                                                               : current.revision + 1;
  _state.putLayout(next);
  Json ack = layoutJson(next);
  ack["ok"] = true;
  return remember(requestId, "layout", *body, {200, ack});
}

// Writes straight to the state, so no request is counted or remembered. Two plants with five
// categories and two photographs each make 20 photographs, with ids such as
// gallery-quercus-alba-leaf-1.
void SyncWriteService::seedGallery(SyncServiceState& state, const std::string& actor) {
  struct Sample {
    const char* id;
    const char* latin;
    const char* common;
  };
  const Sample samples[] = {
      {"gallery-quercus-alba", "Quercus alba", "White oak"},
      {"gallery-amelanchier", "Amelanchier canadensis", "Serviceberry"},
  };
  const char* categories[] = {"whole", "leaf", "bark_stem", "flower", "fruit"};
  uint32_t seed = 0;
  for (const auto& s : samples) {
    state.publishPlant(SyncServiceState::samplePlant(s.id, s.latin, s.common), actor);
    for (const char* category : categories) {
      SyncServiceState::Layout layout;
      layout.plantId = s.id;
      layout.category = category;
      for (int n = 1; n <= 2; ++n) {
        SyncServiceState::Photo photo;
        photo.id = std::string(s.id) + "-" + category + "-" + std::to_string(n);
        photo.plantId = s.id;
        photo.category = category;
        photo.metadata = Json{{"credit", "Hortavel demo garden"},
                              {"source", "own photograph"},
                              {"citation", std::string(s.common) + ", " + category},
                              {"updated_at", 1700000000000000}};
        // The seed rises from 1 to 20 over the run, so each photograph is drawn from its own
        // number and the set repeats from run to run.
        state.putPhoto(photo, samplePng(96, 72, ++seed), actor);
        layout.orderedIds.push_back(photo.id);
      }
      layout.primaryId = layout.orderedIds.front();
      layout.revision = 1;
      state.putLayout(layout);
    }
  }
}

}  // namespace hvl::peers
