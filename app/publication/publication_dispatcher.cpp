#include "app/publication/publication_dispatcher.h"

#include <array>
#include <regex>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/publication/archived_publication.h"

namespace hvl {
namespace {

constexpr std::array<const char*, 14> kErrorWords = {"Invalid upload request",   "Upload storage unavailable",
                                                     "Unknown upload",           "Not found",
                                                     "request_id_conflict",      "upload_aborted",
                                                     "photo_id_already_exists",  "photo_id_already_pending",
                                                     "plant_missing_or_deleted", "too_many_pending_uploads",
                                                     "upload_not_open",          "offset_conflict",
                                                     "checksum_mismatch",        "already_committed"};

bool acceptedOperation(const PublicationRequest& request) {
  static const std::regex upload("^/sync/v1/photo-uploads/[a-f0-9]{32}$");
  static const std::regex commit("^/sync/v1/photo-uploads/[a-f0-9]{32}/commit$");
  const std::string& method = request.method();
  const std::string& path = request.path();
  return (method == "PUT" && text::startsWith(path, "/sync/v1/plants/")) ||
         (method == "POST" && path == "/sync/v1/photo-uploads") ||
         ((method == "GET" || method == "PATCH") && std::regex_match(path, upload)) ||
         (method == "POST" && std::regex_match(path, commit));
}

// The media type: before the first ";", trimmed and lower-cased.
std::string mediaType(const net::Headers& headers) {
  auto type = net::headerValue(headers, "content-type");
  if (!type) return "";
  return text::asciiLower(text::trim(std::string_view(*type).substr(0, type->find(';'))));
}

}  // namespace

PublicationDispatcher::PublicationDispatcher(OutboxStore outbox, HttpsTransport transport)
    : _outbox(std::move(outbox)), _transport(std::move(transport)) {}

PublicationDispatcher::PublicationDispatcher(PublicationDispatcher&& other) noexcept
    : _outbox(other._outbox),
      _transport(std::move(other._transport)),
      _cache(std::move(other._cache)),
      _running(other._running.load()),
      _recoveryDone(other._recoveryDone.load()),
      _failed(other._failed.load()) {}

PublicationDispatcher PublicationDispatcher::authenticatedTest(OutboxStore outbox, HttpsTransport transport) {
  need(HvlNasConfiguration::acceptsSyncOrigin(transport.origin()),
       "Authenticated publication requires the approved edition NAS");
  return PublicationDispatcher(std::move(outbox), std::move(transport));
}

std::string PublicationDispatcher::_errorWord(const std::string& body) {
  try {
    Json answer = parseJson(body);
    if (answer.is_object()) {
      auto error = answer.find("error");
      if (error != answer.end() && error->is_string())
        for (const char* word : kErrorWords)
          if (error->get<std::string>() == word) return word;
    }
  } catch (const std::exception&) {
  }
  return "unclassified server response";
}

std::string PublicationDispatcher::_phaseWord(const PublicationRequest& request) {
  const std::string& path = request.path();
  if (path.size() >= 7 && path.compare(path.size() - 7, 7, "/commit") == 0) return "commit";
  if (path == "/sync/v1/photo-uploads") return "start";
  if (request.method() == "PATCH") return "chunk";
  if (request.method() == "GET") return "inspect";
  return "plant";
}

bool PublicationDispatcher::runOne() {
  need(!_failed.load(), "Failed dispatcher must be replaced");
  bool idle = false;
  need(_running.compare_exchange_strong(idle, true), "Publication operation already running");
  try {
    // A run that holds its own cache shares it, so what the run verified
    // before its first request is not rebuilt here.
    OutboxRunCache* run = OutboxRunCache::active();
    if (!run && !_cache) _cache = std::make_unique<OutboxRunCache>();
    OutboxRunCache::Scope scope(run ? *run : *_cache);
    bool sent = _send();
    _running = false;
    return sent;
  } catch (...) {
    _failed = true;
    _running = false;
    throw;
  }
}

bool PublicationDispatcher::_send() {
  need(_outbox.hasPending(), "No pending publication");
  if (!_recoveryDone.load()) {
    ArchivedPublication::recoverArchivedRequest(_outbox);
    _recoveryDone = true;
  }
  auto request = ArchivedPublication::nextArchivedRequest(_outbox);
  if (!request) return false;
  need(acceptedOperation(*request), "Unexpected TEST publication operation");

  PublicationResponse response = _transport.sendPublication(*request);
  if (response.status == 200 || response.status == 201) {
    needFormat(mediaType(response.headers) == "application/json", "Expected JSON publication response");
    Json answer = parseJson(response.body);
    needFormat(answer.is_object(), "Expected JSON object");
    ArchivedPublication::recordArchivedResponse(_outbox, *request, answer, response.status);
    return true;
  }
  throw StateError("Publication request not accepted: phase=" + _phaseWord(*request) + ", method=" + request->method() +
                   ", HTTP " + std::to_string(response.status) + ", " + _errorWord(response.body));
}

}  // namespace hvl
