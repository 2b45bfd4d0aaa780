// The photograph mutation and layout operations of the NAS transport.

#include <limits>
#include <regex>
#include <set>
#include <utility>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/sync/https_transport.h"

namespace hvl {
namespace {

constexpr const char* kPresentationPath = "/sync/v1/photo-presentation";
constexpr const char* kMutationsPath = "/sync/v1/photo-mutations";
constexpr const char* kUploadsPath = "/sync/v1/photo-uploads";
constexpr const char* kInvalidLayout = "Invalid photograph presentation layout.";
// Equal to HttpsTransport::maxAssetBytes (50 * 1024 * 1024), but signed, so it compares directly
// with the int64_t sizes and offsets below.
constexpr int64_t kMaxPhotoBytes = 52428800;

// Every pattern here is for an id, a digest or a file name, none longer than
// 255 bytes; a longer text is refused before the matcher, which recurses once
// per character.
bool matches(const std::string& value, const std::regex& pattern) {
  return value.size() <= 255 && std::regex_match(value, pattern);
}

bool isRecordId(const std::string& value) {
  static const std::regex pattern("^[A-Za-z0-9_-]{1,128}$");
  return matches(value, pattern);
}

// Request ids and upload ids take this form. Upper-case hex digits do not match, so a token that
// differs only in case is refused and not folded.
bool isToken32(const std::string& value) {
  static const std::regex pattern("^[a-f0-9]{32}$");
  return matches(value, pattern);
}

bool isHex64(const std::string& value) {
  static const std::regex pattern("^[a-f0-9]{64}$");
  return matches(value, pattern);
}

bool isSharedCategory(const std::string& value) {
  return value == "whole" || value == "leaf" || value == "bark_stem" || value == "flower" || value == "fruit";
}

// A JSON integer (never a real or a boolean).
std::optional<int64_t> integerOf(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The unsigned test comes first because is_number_integer() is also true for unsigned values. A
  // number above the int64_t maximum, such as 9223372036854775808, gives no value here; a plain
  // cast would turn it negative and let it reach the range checks.
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

bool textIs(const Json& object, const char* key, const std::string& expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool isTrue(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A missing key, a value of another type and a different number all count as a mismatch. A receipt
// with 3.0 does not satisfy an expected 3.
bool integerIs(const Json& object, const char* key, int64_t expected) {
  auto value = integerOf(object, key);
  return value && *value == expected;
}

bool positiveSeq(const Json& receipt) {
  auto seq = integerOf(receipt, "seq");
  return seq && *seq > 0;
}

// Control characters are single bytes in UTF-8, never part of a longer sequence.
bool hasControl(std::string_view text, bool withDelete) {
  // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be
  // negative, pass the <= 0x1F test and make any non-ASCII text look like a control character.
  for (unsigned char c : text) {
    if (c <= 0x1F || (withDelete && c == 0x7F)) return true;
  }
  return false;
}

std::string decimal(int64_t value) { return std::to_string(value); }

}  // namespace

// Authorization is tested before the origin, so a lapsed authorization is the failure reported
// when both are wrong.
void HttpsTransport::_requirePhotoMutationTransport() const {
  requireAuthorized();
  need(HvlNasConfiguration::acceptsSyncOrigin(_origin), "Photo mutations require the approved edition NAS.");
}

// Common path of the operations below. It settles what they share (allowed operation, size limits,
// status, content type, a complete JSON object) and returns the receipt unjudged; whether its
// fields echo the approved values is left to the caller.
Json HttpsTransport::_photoMutationExchange(const std::vector<int>& acceptedStatuses, const std::string& method,
                                            const std::string& path, const std::optional<Json>& jsonBody,
                                            const std::optional<std::string>& media,
                                            std::optional<int64_t> offset) const {
  _requirePhotoMutationTransport();
  static const std::regex uploadPath("^/sync/v1/photo-uploads/[a-f0-9]{32}$");
  static const std::regex commitPath("^/sync/v1/photo-uploads/[a-f0-9]{32}/commit$");
  // Method and path are accepted as a pair, so a known path with the wrong method is refused
  // before a request is built: GET on kMutationsPath fails, and so does PATCH on a commit path. A
  // new operation has to be added here as well as in its own method.
  bool known = ((method == "GET" || method == "POST") && path == kPresentationPath) ||
               (method == "POST" && (path == kMutationsPath || path == kUploadsPath)) ||
               ((method == "GET" || method == "PATCH" || method == "DELETE") && matches(path, uploadPath)) ||
               (method == "POST" && matches(path, commitPath));
  needFormat(known, "Invalid photograph mutation operation.");

  GuardedRequest request;
  request.method = method;
  request.url = resolve(path);
  request.headers = _sessionHeaders;
  if (jsonBody) {
    // The limit applies to the serialized text, so key names, escapes and multi-byte characters
    // count towards it, not just the characters the caller passed.
    std::string body = jsonText(*jsonBody);
    needFormat(body.size() <= maxMutationMetadataBytes, "Mutation metadata exceeds size limit.");
    // Added after the session headers because a later header replaces an earlier one of the same
    // name; the content type of this request therefore wins.
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  if (media) {
    // The offset is range-checked before the subtraction, so the remaining room cannot be negative
    // or overflow. At offset 52428700 there is room for 100 bytes and a chunk of 101 is refused;
    // at 52428800 the room is 0, which no non-empty chunk fits.
    bool valid = method == "PATCH" && !media->empty() && media->size() <= maxReplacementChunk && offset &&
                 *offset >= 0 && *offset <= kMaxPhotoBytes && int64_t(media->size()) <= kMaxPhotoBytes - *offset;
    needFormat(valid, "Invalid replacement chunk.");
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    request.headers.push_back({"X-Upload-Offset", decimal(*offset)});
    request.body = *media;
  }

  // The callbacks capture this buffer and the arguments by reference. That holds because _exchange
  // has run them by the time it returns.
  std::string received;
  ExchangeHandler<Json> handler;
  handler.response = [&](const GuardedResponse& response, const ExchangeCheck&) {
    bool accepted = false;
    for (int status : acceptedStatuses) accepted = accepted || status == response.status;
    need(accepted, "Photograph mutation rejected (HTTP " + std::to_string(response.status) + ").");
    std::string type = response.header("content-type").value_or("");
    // Parameters after the first semicolon and letter case are ignored: "Application/JSON;
    // charset=utf-8" becomes "application/json". Without a semicolon find() gives npos and substr
    // keeps the whole value; a missing header leaves an empty text, which the next check refuses.
    type = text::asciiLower(text::trim(std::string_view(type).substr(0, type.find(';'))));
    needFormat(type == "application/json" && (!response.contentLength || *response.contentLength <= maxReceiptBytes),
               "Invalid photograph mutation receipt.");
  };
  handler.chunk = [&](std::string_view chunk, const ExchangeCheck& check) {
    check();
    // Bounds the running total before appending, which also covers an answer that states no
    // length. A total of exactly 65536 bytes is still accepted.
    needFormat(received.size() + chunk.size() <= maxReceiptBytes, "Photograph mutation receipt exceeds limit.");
    received.append(chunk);
  };
  handler.end = [&](const GuardedResponse& response, const ExchangeCheck& check) {
    // Compared before parsing, so a body cut short is reported as incomplete and not as malformed
    // JSON. When no length was stated, the parser is what notices a truncated object.
    needFormat(!response.contentLength || *response.contentLength == received.size(),
               "Incomplete photograph mutation receipt.");
    Json receipt = parseJson(received, "Invalid photograph mutation receipt.");
    needFormat(receipt.is_object(), "Expected photograph mutation receipt.");
    // Checked once more after parsing, so a receipt is not handed out when the deadline passed or
    // the authorization ended in the meantime.
    check();
    return receipt;
  };
  return _exchange(request, _limits.mutationDeadline, handler);
}

// Revisions of a photograph start at 1 here, while _validatePresentationLayout also accepts 0 for
// a layout.
void HttpsTransport::_validatePhotoMutationIdentity(int64_t expectedRevision, const std::string& photoId,
                                                    const std::string& plantId, const std::string& requestId) {
  needFormat(isRecordId(photoId) && isRecordId(plantId) && isToken32(requestId) && expectedRevision >= 1,
             "Invalid photograph mutation identity or revision.");
}

std::string HttpsTransport::_photoReplacementPath(const std::string& uploadId) {
  // The id becomes part of the URL path, so its form is checked before joining: 32 hex digits
  // leave no room for a slash, a dot or a query.
  needFormat(isToken32(uploadId), "Invalid replacement upload identity.");
  return std::string(kUploadsPath) + "/" + uploadId;
}

Json HttpsTransport::sendPhotoDeletion(int64_t expectedRevision, const std::string& photoId, const std::string& plantId,
                                       const std::string& requestId) const {
  _validatePhotoMutationIdentity(expectedRevision, photoId, plantId, requestId);
  Json body = {{"operation", "delete"},
               {"photo_id", photoId},
               {"plant_id", plantId},
               {"request_id", requestId},
               {"expected_revision", expectedRevision}};
  Json receipt = _photoMutationExchange({200}, "POST", kMutationsPath, body);
  // The server must have moved on by exactly one revision: a deletion approved at revision 7 needs
  // 8 in the receipt. A mismatch is thrown after the server has answered, so this failure does not
  // mean that nothing was deleted.
  needFormat(isTrue(receipt, "ok") && textIs(receipt, "id", photoId) && textIs(receipt, "plant_id", plantId) &&
                 integerIs(receipt, "revision", expectedRevision + 1) && textIs(receipt, "operation", "delete") &&
                 positiveSeq(receipt),
             "Deletion receipt does not match approved mutation.");
  return receipt;
}

// Opens an upload and sends metadata only. The image bytes follow through
// sendPhotoReplacementChunk, and commitPhotoReplacement asks for the finished replacement; both
// need the upload_id returned here.
Json HttpsTransport::startPhotoReplacement(const std::string& photoId, const std::string& plantId,
                                           const std::string& requestId, int64_t expectedRevision,
                                           const std::string& fileName, const std::string& sha256, int64_t bytes,
                                           const std::string& citation, const std::optional<std::string>& credit,
                                           const std::optional<std::string>& source, const std::string& device) const {
  _validatePhotoMutationIdentity(expectedRevision, photoId, plantId, requestId);
  // A single dot is allowed, before the extension: "IMG_1.JPG" passes because case is ignored,
  // "a.b.jpg" does not.
  static const std::regex fileNamePattern("^[A-Za-z0-9_-]+\\.(jpg|jpeg|png)$", std::regex::icase);
  std::string trimmedCitation = text::trim(citation);
  // Measured after trimming, so a citation of blanks has length 0 and is refused; the trimmed text
  // is also what is sent. Lengths are in UTF-16 units, so a character outside the basic plane
  // counts as two.
  size_t citationLength = text::utf16Length(trimmedCitation);
  // An absent value and an empty one both pass. Line breaks and tabs count as control characters
  // and are refused; DELETE is refused for the device name but not here.
  auto optionalValid = [](const std::optional<std::string>& value) {
    return !value || (text::utf16Length(*value) <= 600 && !hasControl(*value, false));
  };
  bool valid = matches(fileName, fileNamePattern) && isHex64(sha256) && bytes >= 1 && bytes <= kMaxPhotoBytes &&
               citationLength >= 1 && citationLength <= 600 && optionalValid(credit) && optionalValid(source) &&
               !text::trim(device).empty() && text::utf16Length(device) <= 120 && !hasControl(device, true);
  needFormat(valid, "Invalid photograph replacement metadata.");

  Json body = {{"operation", "replace"},
               {"photo_id", photoId},
               {"plant_id", plantId},
               {"request_id", requestId},
               {"expected_revision", expectedRevision},
               {"file_name", fileName},
               {"sha256", sha256},
               {"bytes", bytes},
               {"citation", trimmedCitation}};
  // An absent credit or source is left out of the body, not sent as null.
  if (credit) body["credit"] = *credit;
  if (source) body["source"] = *source;
  body["device"] = device;
  Json receipt = _photoMutationExchange({200, 201}, "POST", kUploadsPath, body);
  // Checked now because the later calls build their path from this id, and _photoReplacementPath
  // would refuse any other form.
  auto uploadId = receipt.find("upload_id");
  needFormat(uploadId != receipt.end() && uploadId->is_string() && isToken32(uploadId->get_ref<const std::string&>()),
             "Invalid replacement upload identity.");
  return receipt;
}

Json HttpsTransport::sendPhotoReplacementChunk(const std::string& chunk, int64_t offset,
                                               const std::string& uploadId) const {
  std::string path = _photoReplacementPath(uploadId);
  Json receipt = _photoMutationExchange({200}, "PATCH", path, std::nullopt, chunk, offset);
  // The receipt must name the position after this chunk: 262144 bytes sent at offset 262144 need
  // 524288. The chunk's own size and offset were already bounded in _photoMutationExchange, so the
  // sum cannot overflow.
  needFormat(integerIs(receipt, "offset", offset + int64_t(chunk.size())),
             "Replacement chunk receipt has unexpected offset.");
  return receipt;
}

Json HttpsTransport::inspectPhotoReplacement(const std::string& uploadId) const {
  return _photoMutationExchange({200}, "GET", _photoReplacementPath(uploadId));
}

// The upload id is the only argument that is sent; the request has no body. The others are the
// approved values the receipt is compared with, so they must be the ones given to
// startPhotoReplacement.
Json HttpsTransport::commitPhotoReplacement(int64_t bytes, const std::string& sha256, int64_t expectedRevision,
                                            const std::string& photoId, const std::string& plantId,
                                            const std::string& uploadId) const {
  std::string path = _photoReplacementPath(uploadId) + "/commit";
  Json receipt = _photoMutationExchange({200}, "POST", path);
  needFormat(isTrue(receipt, "ok") && textIs(receipt, "id", photoId) && textIs(receipt, "plant_id", plantId) &&
                 integerIs(receipt, "revision", expectedRevision + 1) && textIs(receipt, "operation", "replace") &&
                 textIs(receipt, "sha256", sha256) && integerIs(receipt, "bytes", bytes) && positiveSeq(receipt),
             "Replacement receipt differs from approved photograph.");
  return receipt;
}

// Serves both directions: publishPhotoPresentation passes its own arguments through it as well as
// the server's answer, so both sides are compared in the same form. Keys it does not know, such as
// "ok", are dropped from the result.
Json HttpsTransport::_validatePresentationLayout(const Json& layout) {
  needFormat(layout.is_object(), kInvalidLayout);
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = layout.find(key);
    if (it == layout.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto plantId = text("plant_id");
  needFormat(plantId && isRecordId(*plantId), kInvalidLayout);
  auto category = text("category");
  needFormat(category && isSharedCategory(*category), kInvalidLayout);
  auto revision = integerOf(layout, "revision");
  needFormat(revision && *revision >= 0, kInvalidLayout);
  auto fingerprint = text("fingerprint");
  needFormat(fingerprint && isHex64(*fingerprint), kInvalidLayout);
  auto list = layout.find("ordered_ids");
  needFormat(list != layout.end() && list->is_array() && list->size() <= maxLayoutIds, kInvalidLayout);
  Json ordered = Json::array();
  for (const auto& id : *list) {
    needFormat(id.is_string() && isRecordId(id.get_ref<const std::string&>()), kInvalidLayout);
    ordered.push_back(id.get<std::string>());
  }
  // Refuses a repeated id, then serves the membership test of the primary photograph below.
  std::set<std::string> seen;
  for (const auto& id : ordered) needFormat(seen.insert(id.get<std::string>()).second, kInvalidLayout);
  auto primary = layout.find("primary_id");
  Json primaryId = nullptr;
  // An empty list may omit primary_id or give null, and the result holds null either way.
  // Otherwise the primary must be one of the listed ids: with ["a", "b"], "c" or a missing primary
  // is refused.
  if (ordered.empty()) {
    needFormat(primary == layout.end() || primary->is_null(), kInvalidLayout);
  } else {
    needFormat(primary != layout.end() && primary->is_string() && seen.count(primary->get<std::string>()) == 1,
               kInvalidLayout);
    primaryId = *primary;
  }
  return Json{{"plant_id", *plantId},        {"category", *category},  {"revision", *revision},
              {"fingerprint", *fingerprint}, {"ordered_ids", ordered}, {"primary_id", primaryId}};
}

Json HttpsTransport::publishPhotoPresentation(const std::string& plantId, const std::string& category,
                                              const std::string& requestId, int64_t expectedRevision,
                                              const std::string& expectedFingerprint,
                                              const std::vector<std::string>& orderedIds,
                                              const std::optional<std::string>& primaryId) const {
  // The request id is not part of a layout, so the validation below would not notice a bad one.
  needFormat(isToken32(requestId), "Invalid presentation request identity.");
  Json ids = Json::array();
  for (const auto& id : orderedIds) ids.push_back(id);
  Json primary = primaryId ? Json(*primaryId) : Json(nullptr);
  Json approved = _validatePresentationLayout(Json{{"plant_id", plantId},
                                                   {"category", category},
                                                   {"revision", expectedRevision},
                                                   {"fingerprint", expectedFingerprint},
                                                   {"ordered_ids", ids},
                                                   {"primary_id", primary}});
  Json body = {{"plant_id", plantId},
               {"category", category},
               {"request_id", requestId},
               {"expected_revision", expectedRevision},
               {"expected_fingerprint", expectedFingerprint},
               {"ordered_ids", approved["ordered_ids"]},
               {"primary_id", approved["primary_id"]}};
  Json receipt = _photoMutationExchange({200}, "POST", kPresentationPath, body);
  Json acknowledged = _validatePresentationLayout(receipt);
  int64_t revision = acknowledged["revision"].get<int64_t>();
  // The revision may stay or advance by one: approved at 4, the answer may say 4 or 5, but not 3
  // or 6. "ok" is read from the raw receipt because the normalized layout no longer has it. The
  // fingerprint is checked for form alone, and the server's value goes back to the caller.
  needFormat(isTrue(receipt, "ok") && acknowledged["plant_id"] == approved["plant_id"] &&
                 acknowledged["category"] == approved["category"] &&
                 acknowledged["primary_id"] == approved["primary_id"] &&
                 acknowledged["ordered_ids"] == approved["ordered_ids"] &&
                 (revision == expectedRevision || revision == expectedRevision + 1),
             "Presentation acknowledgement differs from approval.");
  return acknowledged;
}

std::vector<Json> HttpsTransport::fetchPhotoPresentation() const {
  Json inventory = _photoMutationExchange({200}, "GET", kPresentationPath);
  auto layouts = inventory.find("layouts");
  needFormat(layouts != inventory.end() && layouts->is_array() && layouts->size() <= maxInventoryLayouts,
             "Invalid NAS photograph presentation inventory.");
  std::vector<Json> out;
  // These sets span the whole inventory: a plant and category pair may have one layout, and a
  // photograph may appear in one layout. Repeats inside a single list were already refused by the
  // validation. One bad entry fails the whole fetch, so callers never get a partial inventory.
  std::set<std::pair<std::string, std::string>> places;
  std::set<std::string> photos;
  for (const auto& item : *layouts) {
    needFormat(item.is_object(), "Invalid NAS photograph layout.");
    Json layout = _validatePresentationLayout(item);
    needFormat(places.emplace(layout["plant_id"].get<std::string>(), layout["category"].get<std::string>()).second,
               "Duplicate NAS photograph category.");
    for (const auto& id : layout["ordered_ids"])
      needFormat(photos.insert(id.get<std::string>()).second, "Duplicate NAS photograph identity.");
    // The move comes last because both duplicate checks still read the layout.
    out.push_back(std::move(layout));
  }
  return out;
}

}  // namespace hvl
