/*
 * Takes one queued mutation from its stored row to a stored receipt. dispatch reads the row
 * through the queue, claims an in-flight key, compares the payload with the row's columns, sends
 * the deletion or the replacement, and gives the receipt to the queue's acknowledge. A replacement
 * starts or inspects an upload session, sends the bytes the server still lacks and then commits.
 * Authorization is asked again before each transport call, because it can end during a long
 * upload. A failure on the way throws and leaves the row as the queue last stored it, so the same
 * request id can be dispatched again.
 */
#include "app/publication/photo_mutation_dispatcher.h"

#include <algorithm>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"

namespace hvl {

std::set<std::string> PhotoMutationDispatcher::_inFlight;
std::mutex PhotoMutationDispatcher::_inFlightLock;

namespace {

std::string textOf(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
  if (object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
  return std::nullopt;
}

// Holds an in-flight key for the lifetime of one send.
class InFlight {
 public:
  InFlight(std::set<std::string>& keys, std::mutex& lock, std::string key) : _keys(keys), _lock(lock), _key(key) {
    std::lock_guard guard(_lock);
    // A duplicate key throws out of the constructor, so the destructor of the refused object does
    // not run and the first sender's key stays in the set. The lock covers only the insert and the
    // erase, not the send between them.
    need(_keys.insert(_key).second, "Photograph mutation already dispatching.");
  }
  ~InFlight() {
    std::lock_guard guard(_lock);
    _keys.erase(_key);
  }

 private:
  std::set<std::string>& _keys;
  std::mutex& _lock;
  std::string _key;
};

}  // namespace

PhotoMutationDispatcher::PhotoMutationDispatcher(const std::string& actor, PhotoMutationQueue& queue,
                                                 std::function<bool()> authorized, HttpsTransport transport)
    : _queue(queue), _transport(std::move(transport)), _actor(actor), _authorized(std::move(authorized)) {
  needFormat(!text::trim(actor).empty(), "Authenticated mutation actor required.");
}

void PhotoMutationDispatcher::_requireAuthorized() const {
  need(_authorized && _authorized(), "Photograph mutation authorization expired.");
}

// A parse failure and a value that is not an object end in the same FormatError, so callers can
// look up keys in the result.
Json PhotoMutationDispatcher::_payload(const Json& row) {
  Json payload;
  try {
    payload = parseJson(textOf(row, "payload_json"));
  } catch (const Failure&) {
    throw FormatError("Invalid queued mutation payload.");
  }
  needFormat(payload.is_object(), "Invalid queued mutation payload.");
  return payload;
}

// An offset counts the bytes the server already holds, so it must lie between 0 and the full size,
// both included: for 600000 bytes, 600000 means nothing is left to send and 600001 is refused. The
// receipt must also name the expected upload.
int64_t PhotoMutationDispatcher::_sessionOffset(const Json& receipt, const std::string& uploadId, int64_t bytes) {
  const bool valid = receipt.is_object() && receipt.contains("offset") && receipt["offset"].is_number_integer() &&
                     textOf(receipt, "upload_id") == uploadId && receipt["offset"].get<int64_t>() >= 0 &&
                     receipt["offset"].get<int64_t>() <= bytes;
  needFormat(valid, "Invalid replacement session receipt.");
  return receipt["offset"].get<int64_t>();
}

std::optional<Json> PhotoMutationDispatcher::dispatch(const std::string& requestId) {
  _requireAuthorized();
  Json row = _queue.record(requestId, _actor);
  const std::string state = textOf(row, "state");
  // A mutation that is already settled returns before any transport call, so repeating a dispatch
  // is harmless.
  if (state == "acknowledged" || state == "reconciled") return std::nullopt;
  need(state == "pending", "Photograph mutation requires conflict review.");

  InFlight key(_inFlight, _inFlightLock, _actor + ":" + requestId);
  Json payload = _payload(row);
  // The payload text and the row's columns describe the same mutation twice; they must agree,
  // since the sends below take some values from one and some from the other.
  const bool same = payload["request_id"] == Json(requestId) && payload["photo_id"] == row["photo_id"] &&
                    payload["plant_id"] == row["plant_id"] && payload["operation"] == row["operation"] &&
                    payload["expected_revision"] == row["expected_revision"];
  needFormat(same, "Queued mutation identity differs.");
  const std::string operation = textOf(row, "operation");
  Json receipt;
  if (operation == "delete") {
    _requireAuthorized();
    receipt = _transport.sendPhotoDeletion(row["expected_revision"].get<int64_t>(), textOf(row, "photo_id"),
                                           textOf(row, "plant_id"), requestId);
  } else if (operation == "replace") {
    receipt = _dispatchReplacement(requestId, row, payload);
  } else {
    throw FormatError("Unsupported photograph mutation.");
  }
  // acknowledge compares the receipt with the row before storing it. If it refuses, the row stays
  // pending and a later dispatch sends the same request id again.
  _queue.acknowledge(requestId, _actor, receipt);
  return receipt;
}

Json PhotoMutationDispatcher::_dispatchReplacement(const std::string& requestId, const Json& row, const Json& payload) {
  needFormat(payload["bytes"].is_number_integer() && payload["sha256"].is_string(), "Invalid queued mutation payload.");
  const int64_t size = payload["bytes"].get<int64_t>();
  const std::string digest = payload["sha256"].get<std::string>();
  const int64_t expectedRevision = row["expected_revision"].get<int64_t>();
  const std::string photoId = textOf(row, "photo_id");
  const std::string plantId = textOf(row, "plant_id");
  std::string upload = textOf(row, "upload_id");

  Json session;
  // An empty id means no session was remembered for this row, so one is started; otherwise the
  // server is asked how far the remembered one got.
  if (upload.empty()) {
    _queue.verifyReplacementMedia(requestId, _actor);
    _requireAuthorized();
    session =
        _transport.startPhotoReplacement(photoId, plantId, requestId, expectedRevision, textOf(payload, "file_name"),
                                         digest, size, textOf(payload, "citation"), optionalText(payload, "credit"),
                                         optionalText(payload, "source"), textOf(payload, "device"));
    upload = textOf(session, "upload_id");
    // The id was just read from this same receipt, so what is tested here is the offset; a bad one
    // stops the dispatch before the id is stored.
    _sessionOffset(session, upload, size);
    _queue.rememberUpload(requestId, _actor, upload);
  } else {
    _requireAuthorized();
    session = _transport.inspectPhotoReplacement(upload);
  }

  int64_t offset = _sessionOffset(session, upload, size);
  // A session that already holds every byte, as after a stop between the last chunk and the
  // commit, goes straight to the commit without reading the media.
  if (offset < size) {
    _queue.verifyReplacementMedia(requestId, _actor);
    std::string bytes;
    try {
      bytes = platform::readFile(textOf(row, "media_path"), uint64_t(size) + 1);
    } catch (const FileSystemError&) {
      throw StateError("Replacement media changed before dispatch.");
    }
    // The chunks are cut from this checked string, so a change to the file after the read cannot
    // reach the server.
    need(int64_t(bytes.size()) == size && sha256Hex(bytes) == digest, "Replacement media changed before dispatch.");
    while (offset < size) {
      need(_authorized && _authorized(), "Photograph mutation authorization expired.");
      // For 600000 bytes from offset 0 the chunks end at 262144, 524288 and 600000. Resuming at
      // 524288 sends only the last 75712 bytes; the offset need not be a multiple of the chunk
      // size.
      const int64_t end = std::min(offset + chunkBytes, size);
      _transport.sendPhotoReplacementChunk(bytes.substr(size_t(offset), size_t(end - offset)), offset, upload);
      offset = end;
      platform::faultPoint("mutation.chunk.sent");
    }
  }
  _requireAuthorized();
  return _transport.commitPhotoReplacement(size, digest, expectedRevision, photoId, plantId, upload);
}

}  // namespace hvl
