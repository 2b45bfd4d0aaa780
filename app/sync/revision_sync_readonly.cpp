/*
 * Reads status, changes, plants and photographs from the designated test sync server, and refuses
 * to go on when an answer is not what it expects. The calls have an order: verifyHealth identifies
 * the service and unlocks requests that carry the session, then status checks the database
 * baseline and unlocks the data reads. Both steps drop the baseline flag before they ask, so a
 * failed repeat locks the reads again. JSON reads share _get and _decode, while photographs are
 * streamed or buffered with their own size and digest checks.
 */
#include "app/sync/revision_sync_readonly.h"

#include <regex>
#include <set>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/net/url.h"

namespace hvl {
namespace {

constexpr const char* kUnreachable =
    "Could not reach the private test sync service. Check its Cloudflare route and Access policy.";
constexpr const char* kNeedBaseline = "Verify the isolated NAS baseline before reading synchronization data.";
constexpr const char* kPhotoConnection = "Photograph download connection failed.";

// White space as the settings form means it: ASCII and the Unicode spaces.
bool containsWhiteSpace(std::string_view s) {
  // Decodes UTF-8 by hand: the lead byte gives the length and top bits, and the loop adds six bits
  // per following byte. E3 80 80 starts as 3, becomes 0xC0, then 0x3000, the ideographic space.
  // Bytes are not validated here, only classified.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    char32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    // The second bound stops a sequence cut off at the end of the text from reading past it.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
        cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
      return true;
  }
  return false;
}

bool isIntegerAtLeast(const Json& value, int64_t floor, int64_t* out) {
  // Unsigned values need their own branch, since one above the int64 maximum would turn negative
  // in the conversion and must be refused instead.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = int64_t(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    *out = value.get<int64_t>();
  } else {
    return false;
  }
  return *out >= floor;
}

bool isBoolean(const Json& object, const char* key, bool expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>() == expected;
}

bool isText(const Json& object, const char* key, const std::string& expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// curl reports the path "/" for an address written without one; the
// approved addresses must write it.
bool writesPath(std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return false;
  size_t end = address.find_first_of("/?#", scheme + 3);
  return end != std::string_view::npos && address[end] == '/';
}

bool onSyncHost(const std::string& endpoint) {
  auto url = net::parseUrl(endpoint);
  return url && url->scheme == "https" && text::asciiLower(url->host) == HvlNasConfiguration::syncHost();
}

}  // namespace

RevisionSyncReadOnly::RevisionSyncReadOnly(std::string token, std::string accessClientId,
                                           std::string accessClientSecret, std::string endpoint,
                                           RevisionSyncTimeouts timeouts)
    : _token(std::move(token)),
      _accessClientId(std::move(accessClientId)),
      _accessClientSecret(std::move(accessClientSecret)),
      _timeouts(timeouts),
      _client(std::make_unique<net::HttpClient>()) {
  std::string syncHost = HvlNasConfiguration::syncHost();
  auto url = net::parseUrl(endpoint);
  // Only a bare origin is accepted: https, the sync host in any letter case, path "/", the default
  // port, and no user, password, query or fragment.
  bool approved = url && writesPath(endpoint) && url->scheme == "https" && text::asciiLower(url->host) == syncHost &&
                  url->path == "/" && !url->query && !url->fragment && !url->user && !url->password &&
                  url->defaultPort();
  needFormat(approved, "The Phase 4D.1 preview requires the designated HTTPS test synchronization host.");
  needFormat(!_token.empty() && !_accessClientId.empty() && !_accessClientSecret.empty() &&
                 !containsWhiteSpace(_accessClientId) && !containsWhiteSpace(_accessClientSecret),
             "The test login and protected connection settings are required.");
  // Requests go to the configured origin, not to the text passed in, so a different spelling of
  // the approved address never reaches a request.
  _endpoint = HvlNasConfiguration::syncOrigin();
}

RevisionSyncReadOnly::~RevisionSyncReadOnly() = default;

// Maps the saved login address to the sync origin. The address is held to the same bare-origin
// rules as in the constructor, but against the authentication host; its own text is not carried
// over.
std::string RevisionSyncReadOnly::endpointForAuth(std::string_view savedAuthAddress) {
  std::string authHost = HvlNasConfiguration::authHost();
  auto url = net::parseUrl(savedAuthAddress);
  bool approved = url && writesPath(savedAuthAddress) && url->scheme == "https" &&
                  text::asciiLower(url->host) == authHost && url->path == "/" && !url->user && !url->password &&
                  url->defaultPort() && !url->query && !url->fragment;
  needFormat(approved, "The saved authentication server is not the approved v0.4.6 test host.");
  return HvlNasConfiguration::syncOrigin();
}

void RevisionSyncReadOnly::close() { _client->close(); }

net::Headers RevisionSyncReadOnly::transportHeaders() const {
  return {{"Authorization", "Bearer " + _token},
          {"CF-Access-Client-Id", _accessClientId},
          {"CF-Access-Client-Secret", _accessClientSecret}};
}

// Holds no bearer token. The health request uses these headers alone, so the session is not sent
// to a server that has not yet identified itself.
net::Headers RevisionSyncReadOnly::_cloudflare() const {
  return {{"Accept", "application/json"},
          {"CF-Access-Client-Id", _accessClientId},
          {"CF-Access-Client-Secret", _accessClientSecret}};
}

net::Headers RevisionSyncReadOnly::_authenticated() const {
  net::Headers headers = _cloudflare();
  headers.push_back({"Authorization", "Bearer " + _token});
  return headers;
}

// Plain joining: the paths used here have no leading slash, so the origin has to end with one.
std::string RevisionSyncReadOnly::_resolve(const std::string& path) const { return _endpoint + path; }

Json RevisionSyncReadOnly::_get(const std::string& path, bool login) {
  // Checked before the request is built, so a refused call sends nothing.
  if (login && !_healthVerified) throw SyncPreviewFailure("Verify the test server before sending a NAS session.");
  try {
    net::HttpRequest request;
    request.url = _resolve(path);
    request.headers = login ? _authenticated() : _cloudflare();
    net::HttpOptions options;
    options.deadline = _timeouts.readBackstop;
    options.headersTimeout = _timeouts.readHeaders;
    options.idleTimeout = _timeouts.readIdle;
    int status = 0;
    std::string body;
    _client->send(
        request, options,
        [&](const net::HttpResponseHead& head) {
          status = head.status;
          // The redirect is refused as soon as the response head arrives, before any of its body
          // is collected.
          if (status >= 300 && status <= 399)
            throw SyncPreviewFailure("The test sync endpoint redirected unexpectedly. No session was forwarded.");
        },
        [&](std::string_view chunk) {
          // Comparing with the room left avoids a sum that could overflow, and the body never
          // exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
          // held, a chunk of 2 fits and one of 3 throws.
          if (chunk.size() > maxResponseBytes - body.size())
            throw SyncPreviewFailure("The test API response exceeded its size limit.");
          body.append(chunk);
          return true;
        });
    return _decode(status, body);
  } catch (const SyncPreviewFailure&) {
    // Failures raised by the callbacks or by _decode keep their own message; anything else is
    // reported as an unreachable service.
    throw;
  } catch (...) {
    throw SyncPreviewFailure(kUnreachable);
  }
}

Json RevisionSyncReadOnly::_decode(int status, std::string_view body) {
  // The status is judged before the body, so an error page that is not JSON still gives the login
  // or access message.
  if (status == 401) throw SyncPreviewFailure("NAS login expired. Log out and sign in again.");
  if (status == 403) throw SyncPreviewFailure("Access to the synchronization service was denied.");
  if (status != 200)
    throw SyncPreviewFailure("Test synchronization service returned HTTP " + std::to_string(status) + ".");
  if (body.size() > maxResponseBytes) throw SyncPreviewFailure("The server response exceeds the preview safety limit.");
  const char* invalid = "The test server returned an invalid JSON response.";
  // The parser would skip a byte-order mark; strict JSON has none.
  if (!text::isValidUtf8(body) || text::startsWith(body, "\xEF\xBB\xBF")) throw SyncPreviewFailure(invalid);
  Json value;
  try {
    value = parseJson(body);
  } catch (const FormatError&) {
    throw SyncPreviewFailure(invalid);
  }
  if (!value.is_object()) throw SyncPreviewFailure(invalid);
  return value;
}

void RevisionSyncReadOnly::_requireBaseline() const {
  if (!_baselineVerified) throw SyncPreviewFailure(kNeedBaseline);
}

void RevisionSyncReadOnly::verifyHealth() {
  // Both flags fall before the request, so a failure at any later point leaves the session and the
  // data reads locked.
  _healthVerified = false;
  _baselineVerified = false;
  Json health = _get("health", false);
  bool approved = isText(health, "status", "ok") && isText(health, "service", HvlNasConfiguration::serviceIdentity()) &&
                  isBoolean(health, "production_data", true) && isBoolean(health, "authenticated_data", false);
  if (!approved)
    throw SyncPreviewFailure("The HTTPS address does not identify the approved isolated synchronization service.");
  _healthVerified = true;
}

SyncStatus RevisionSyncReadOnly::status() {
  // Only the baseline is withdrawn; the health result stands, so status can be repeated without
  // another verifyHealth.
  _baselineVerified = false;
  SyncStatus status = SyncStatus::fromJson(_get("sync/v1/status"));
  bool baseline = status.productionData == HvlNasConfiguration::expectsProductionData() &&
                  status.sourceSha256 == HvlNasConfiguration::sourceSha256() &&
                  status.service == HvlNasConfiguration::serviceIdentity() && status.schema == "4C1";
  if (!baseline)
    throw SyncPreviewFailure(
        "The server database is not the validated isolated Phase 4D baseline. No records were changed.");
  _baselineVerified = true;
  return status;
}

std::vector<SyncChange> RevisionSyncReadOnly::allChanges(int64_t pageLimit) {
  _requireBaseline();
  int64_t cursor = 0;
  int64_t pages = 0;
  std::vector<SyncChange> list;
  std::set<int64_t> seen;
  // Each round asks for what follows the cursor. The limit bounds a feed that keeps reporting
  // more, and a limit of 0 fails without a request.
  while (pages < pageLimit) {
    Json page = _get("sync/v1/changes?after=" + std::to_string(cursor) + "&limit=100");
    auto changes = page.find("changes");
    auto hasMore = page.find("has_more");
    if (changes == page.end() || !changes->is_array() || hasMore == page.end() || !hasMore->is_boolean())
      throw SyncPreviewFailure("Invalid incremental change feed.");
    size_t before = list.size();
    for (const auto& item : *changes) {
      if (!item.is_object()) throw SyncPreviewFailure("Invalid change event.");
      SyncChange change = SyncChange::fromJson(item);
      // Rising within the page too: the feed is read in seq order.
      int64_t floor = list.size() > before ? list.back().seq : cursor;
      // The first event of a page is compared with the cursor, later ones with their predecessor.
      // After cursor 100, the events 101, 105, 104 fail at 104.
      if (change.seq <= floor || !seen.insert(change.seq).second)
        throw SyncPreviewFailure("Change events were duplicated or returned out of order.");
      list.push_back(std::move(change));
    }
    int64_t next = 0;
    auto nextAfter = page.find("next_after");
    if (nextAfter == page.end() || !isIntegerAtLeast(*nextAfter, cursor, &next))
      throw SyncPreviewFailure("Invalid change cursor from NAS.");
    // The last page returns before the progress checks below, so an empty page whose next_after
    // equals the cursor is a valid end.
    if (!hasMore->get<bool>()) return list;
    // When more is promised the page must hold events and the cursor must be its last seq: events
    // 3 and 7 require 7. A smaller value would repeat events and a larger one could skip some.
    if (next <= cursor || list.size() == before || next != list.back().seq)
      throw SyncPreviewFailure("Incremental change cursor did not advance.");
    cursor = next;
    ++pages;
  }
  // The partial list is discarded, so a caller never takes a cut-off feed for a complete one.
  throw SyncPreviewFailure("The change feed exceeded the preview page limit.");
}

// Pages like allChanges, but the cursor is a photograph id, starting empty, and order means UTF-16
// code unit order. Comparing plain bytes instead could reject a correctly ordered feed that has
// characters outside the basic plane.
std::vector<SyncPhotoMeta> RevisionSyncReadOnly::allPhotos() {
  _requireBaseline();
  std::string cursor;
  int pages = 0;
  std::vector<SyncPhotoMeta> list;
  std::set<std::string> seen;
  while (pages < maxPages) {
    Json page = _get("sync/v1/photos?after=" + net::percentEncode(cursor) + "&limit=100");
    auto photos = page.find("photos");
    auto hasMore = page.find("has_more");
    if (photos == page.end() || !photos->is_array() || hasMore == page.end() || !hasMore->is_boolean())
      throw SyncPreviewFailure("Invalid photograph metadata page.");
    size_t before = list.size();
    for (const auto& item : *photos) {
      if (!item.is_object()) throw SyncPreviewFailure("Invalid photograph metadata.");
      SyncPhotoMeta meta = SyncPhotoMeta::fromJson(item);
      // This may refer into the list, so it must not be used after the push_back below, which can
      // move the elements.
      const std::string& floor = list.size() > before ? list.back().id : cursor;
      if (text::compareUtf16(meta.id, floor) <= 0 || !seen.insert(meta.id).second)
        throw SyncPreviewFailure("Photo metadata IDs are duplicated or out of order.");
      list.push_back(std::move(meta));
    }
    auto nextAfter = page.find("next_after");
    if (nextAfter == page.end() || !nextAfter->is_string() ||
        text::compareUtf16(nextAfter->get_ref<const std::string&>(), cursor) < 0)
      throw SyncPreviewFailure("Invalid photo cursor from NAS.");
    std::string next = nextAfter->get<std::string>();
    if (!hasMore->get<bool>()) return list;
    if (text::compareUtf16(next, cursor) <= 0 || list.size() == before || next != list.back().id)
      throw SyncPreviewFailure("Photograph metadata cursor did not advance.");
    cursor = next;
    ++pages;
  }
  throw SyncPreviewFailure("Photo metadata exceeded the preview page limit.");
}

SyncPlantRecord RevisionSyncReadOnly::plant(const std::string& id) {
  _requireBaseline();
  static const std::regex shape("^[A-Za-z0-9_:.@-]{1,128}$");
  // An id of dots alone would name "." or ".." and move the request path.
  bool onlyDots = id.find_first_not_of('.') == std::string::npos;
  // A bad id is a FormatError raised before any request; a wrong answer from the server is a
  // SyncPreviewFailure.
  needFormat(std::regex_match(id, shape) && !onlyDots, "Invalid plant ID.");
  SyncPlantRecord record = SyncPlantRecord::fromJson(_get("sync/v1/plants/" + net::percentEncode(id)));
  auto plantId = record.plant.find("id");
  // The id must match twice, on the record and inside its plant object, so data of another plant
  // cannot be returned under the requested id.
  bool same = record.id == id && plantId != record.plant.end() && plantId->is_string() &&
              plantId->get_ref<const std::string&>() == id;
  if (!same) throw SyncPreviewFailure("The remote plant identity did not match its record.");
  return record;
}

void RevisionSyncReadOnly::streamVerifiedPhotoTo(const SyncPhotoMeta& photo,
                                                 const std::function<void(std::string_view)>& onChunk,
                                                 const std::function<bool()>& authorized) {
  // Run before and after the transfer. Chunks have already reached onChunk when the second check
  // fails, so the receiver must treat them as provisional until this method returns normally.
  auto stillAuthorized = [&] {
    _requireBaseline();
    if (!authorized || !authorized()) throw SyncPreviewFailure("Photograph staging authorization changed.");
  };
  stillAuthorized();
  if (!isDigest(photo.sha256) || photo.bytes < 1 || photo.bytes > SyncPhotoMeta::maxBytes)
    throw SyncPreviewFailure("Invalid photograph transfer identity.");
  if (!onSyncHost(_endpoint)) throw SyncPreviewFailure("Unapproved synchronization endpoint.");
  net::Headers headers;
  // Accept asks for JSON, which a photograph is not, so it is left out; the access headers and the
  // bearer token stay.
  for (const auto& header : _authenticated())
    if (text::asciiLower(header.name) != "accept") headers.push_back(header);
  TransportLimits limits;
  limits.assetDeadline = _timeouts.assetDeadline;
  auto transport = HttpsTransport::https(
      _endpoint, headers, [this, authorized] { return _baselineVerified.load() && authorized(); }, limits);
  transport.downloadAsset(onChunk, photo.sha256, uint64_t(photo.bytes));
  stillAuthorized();
}

std::string RevisionSyncReadOnly::downloadVerifiedPhoto(const SyncPhotoMeta& photo) {
  _requireBaseline();
  if (photo.bytes < 1 || photo.bytes > SyncPhotoMeta::maxBytes)
    throw SyncPreviewFailure("Photograph exceeds the preview size limit.");
  const uint64_t expected = uint64_t(photo.bytes);
  bool headSeen = false;
  std::string body;
  try {
    net::HttpRequest request;
    request.url = _resolve("sync/v1/assets/" + net::percentEncode(photo.sha256));
    request.headers = _authenticated();
    net::HttpOptions options;
    options.deadline = _timeouts.readBackstop;
    options.headersTimeout = _timeouts.photoHeaders;
    options.idleTimeout = _timeouts.photoIdle;
    _client->send(
        request, options,
        [&](const net::HttpResponseHead& head) {
          headSeen = true;
          // The length header may be missing, since the bytes are counted anyway, but a stated
          // length must equal the metadata.
          bool valid = head.status == 200 && net::headerValue(head.headers, "x-content-sha256") == photo.sha256 &&
                       (!head.contentLength || *head.contentLength == expected);
          if (!valid)
            throw SyncPreviewFailure("Photograph response failed validation (HTTP " + std::to_string(head.status) +
                                     ").");
        },
        [&](std::string_view chunk) {
          // Stops at the first surplus byte: with 1000 expected and 990 held, a chunk of 11
          // throws.
          if (chunk.size() > expected - body.size())
            throw SyncPreviewFailure("Photograph exceeded its advertised size.");
          body.append(chunk);
          return true;
        });
  } catch (const SyncPreviewFailure&) {
    throw;
  } catch (...) {
    // Tells a connection that never answered from one that broke off after the response head.
    throw SyncPreviewFailure(headSeen ? "Photograph transfer was interrupted." : kPhotoConnection);
  }
  if (body.size() != expected) throw SyncPreviewFailure("Incomplete photograph download.");
  // The digest header checked earlier is only what the server states; this hashes the bytes that
  // arrived.
  if (sha256Hex(body) != photo.sha256)
    throw SyncPreviewFailure("The downloaded photograph checksum does not match the NAS metadata.");
  return body;
}

// Fetches the whole photograph and drops it; the result equals photo.bytes, because any other size
// has thrown.
int64_t RevisionSyncReadOnly::verifyPhoto(const SyncPhotoMeta& photo) {
  return int64_t(downloadVerifiedPhoto(photo).size());
}

HttpsTransport RevisionSyncReadOnly::applicationUpdateTransport(std::function<bool()> authorized) {
  bool available = false;
  try {
    // An empty callback counts as a refusal, and so does one that throws a Failure. The callback
    // is asked once here and then handed to the transport.
    available = onSyncHost(_endpoint) && authorized && authorized();
  } catch (const Failure&) {
    available = false;
  }
  if (!available) throw SyncPreviewFailure("Application update connection is unavailable.");
  net::Headers headers;
  for (const auto& header : _authenticated())
    if (text::asciiLower(header.name) != "accept") headers.push_back(header);
  return HttpsTransport::https(_endpoint, headers, std::move(authorized));
}

}  // namespace hvl
