/*
 * Keeps one session (server address, token, user name, offline flag, Cloudflare pair) behind a
 * mutex and turns each account operation into a JSON exchange over HTTPS. login or
 * startOfflineSession fixes the server first; the later operations go through _request, which
 * copies the session into a request under the lock and sends it with the lock released. The
 * bounded transport returns status, headers and body, and the decoded object goes back to the
 * operation, which checks the fields it needs. Offline mode and a token exclude each other:
 * setting either one clears the other. Failures reach the caller as exceptions.
 */
#include "app/accounts/account_service.h"

#include <unistd.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <regex>

#include "app/accounts/auth_http_transport.h"
#include "app/accounts/white_space.h"
#include "app/base/text.h"
#include "app/core/production_guards.h"
#include "app/net/http_client.h"
#include "edition_constants.h"

namespace hvl {

namespace {

// One text for an address that does not parse and for one that parses but breaks a rule in
// parseServer.
const char* kUrlRefused = "Authentication URL does not match the selected HVL edition.";

// A JSON value of the wrong kind where a number is read.
class ConversionError : public Failure {
 public:
  explicit ConversionError(std::string message) : Failure("TypeError", std::move(message)) {}
};

// Reads a display field leniently: a missing or null value gives "", a string is returned as it
// is, and another kind becomes its JSON text, so the number 12 reads as "12".
std::string textForm(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return jsonText(*it);
}

// Reads a count as int64_t. Missing or null gives 0 and a fraction is cut toward zero (3.9 gives
// 3, -3.9 gives -3), but a string, boolean, array or object throws, which ends the whole users or
// audit call.
int64_t integerPart(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer()) {
    // An unsigned value above the int64_t maximum is clamped, since converting it directly would
    // turn it negative.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::numeric_limits<int64_t>::max();
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double v = std::trunc(it->get<double>());
    // Written as a negated range test so that NaN, which fails both comparisons, is refused along
    // with the infinities. The bounds lie just inside the int64_t range of about 9.22e18, which
    // keeps the cast below defined.
    if (!(v > -9.2e18 && v < 9.2e18)) throw ConversionError(std::string(key) + " is not a finite number.");
    return int64_t(v);
  }
  throw ConversionError(std::string(key) + " is not a number.");
}

// ISO 8601 with a zone, or without one as local time; 0 when neither parses.
Micros eventTime(const std::string& text) {
  // The parser for times with a zone goes first; the pattern below has no place for a zone, so it
  // takes just the plain local form.
  if (auto utc = parseIso8601(text)) return *utc;
  static const std::regex local(R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:[.,](\d{1,9}))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, local)) return 0;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // A negative value lets mktime work out whether daylight saving time applies on that date; 0
  // would treat a summer time as standard time.
  tm.tm_isdst = -1;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return 0;
  // mktime rewrites tm in place, so the day and month as read are kept for the comparison after
  // it.
  const int day = tm.tm_mday, month = tm.tm_mon;
  std::time_t seconds = std::mktime(&tm);
  // mktime moves an impossible day (30 February) into the next month: such a
  // time is as unreadable as one in no known form.
  if (seconds == -1 || tm.tm_mday != day || tm.tm_mon != month) return 0;
  Micros fraction = 0;
  if (m[7].matched) {
    // Cuts or pads the fraction to six digits, which makes it a count of microseconds: ".5"
    // becomes "500000", and ".1234567" becomes "123456" with no rounding.
    std::string digits = m[7].str().substr(0, 6);
    while (digits.size() < 6) digits += '0';
    fraction = std::stoll(digits);
  }
  return Micros(seconds) * kMicrosPerSecond + fraction;
}

}  // namespace

AccountHttpException::AccountHttpException(int statusCode, std::string error)
    : Failure("AccountHttpException", std::move(error)), _statusCode(statusCode) {}

AccountService::AccountService() : AccountService(Timeouts{}) {}
// _timeouts is const from here on, which is why the request methods read it without taking _mutex.
AccountService::AccountService(Timeouts timeouts) : _timeouts(timeouts) {}

// Like the other getters, this returns a copy made while the lock is held. Two getter calls are
// two separate locks, so a login or logout on another thread can fall between them and the values
// may belong to different sessions.
std::optional<net::Url> AccountService::server() const {
  std::lock_guard lock(_mutex);
  return _server;
}

std::optional<std::string> AccountService::serverUrl() const {
  std::lock_guard lock(_mutex);
  if (!_server) return std::nullopt;
  return _server->text();
}

std::optional<std::string> AccountService::token() const {
  std::lock_guard lock(_mutex);
  return _token;
}

bool AccountService::offline() const {
  std::lock_guard lock(_mutex);
  return _offline;
}

std::optional<std::string> AccountService::username() const {
  std::lock_guard lock(_mutex);
  return _username;
}

std::optional<std::string> AccountService::accessClientId() const {
  std::lock_guard lock(_mutex);
  return _accessClientId;
}

std::optional<std::string> AccountService::accessClientSecret() const {
  std::lock_guard lock(_mutex);
  return _accessClientSecret;
}

// Accepts one address in effect and rebuilds it from constants instead of passing the input on.
// Blanks around the input and letter case in the host may differ; the result is the same Url for
// each accepted spelling.
net::Url AccountService::parseServer(std::string_view input) {
  std::string host = text::asciiLower(HvlNasConfiguration::authHost());
  std::string trimmed = text::trim(input);
  auto url = net::parseUrl(trimmed);
  if (!url) throw FormatError(kUrlRefused);
  // An empty user part counts as none, but a password part is refused even when it is empty.
  bool noUser = (!url->user || url->user->empty()) && !url->password;
  bool ok = url->scheme == "https" && text::asciiLower(url->host) == host && url->defaultPort() && url->pathWritten &&
            url->path == "/" && noUser && !url->query && !url->fragment;
  if (!ok) throw FormatError(kUrlRefused);
  net::Url normal;
  normal.scheme = "https";
  normal.host = host;
  // The path stays "/" because callers append relative paths such as "auth/login" directly to
  // text(), with no slash of their own.
  normal.path = "/";
  return normal;
}

std::string AccountService::deviceText() {
  char name[256] = {0};
  // The size passed leaves the last byte of the zeroed buffer untouched, so a truncated name still
  // ends in a zero. On failure the name is emptied and the text is just "Windows: ".
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  return std::string("Windows: ") + name;
}

int64_t AccountService::requireServerUnlockSeconds(const Json& answer, int64_t maximumSeconds) {
  // A maximum outside 1..1800 is a mistake of the calling code and gets an ArgumentError, apart
  // from the message used for a bad answer.
  if (maximumSeconds < 1 || maximumSeconds > 1800) throw ArgumentError("maximumSeconds must lie between 1 and 1800.");
  const char* invalid = "NAS returned an invalid unlock lifetime.";
  need(answer.is_object(), invalid);
  auto it = answer.find("expiresInSeconds");
  // A float is refused even when it is whole. With a maximum of 900, the integer 900 passes while
  // 900.0, 901, 0 and "900" fail.
  need(it != answer.end() && it->is_number_integer(), invalid);
  // An unsigned value is compared in its own type before it is converted to int64_t, so the bound
  // is tested on the number as it was sent.
  if (it->is_number_unsigned()) need(it->get<uint64_t>() <= uint64_t(maximumSeconds), invalid);
  int64_t seconds = it->get<int64_t>();
  need(seconds >= 1 && seconds <= maximumSeconds, invalid);
  return seconds;
}

void AccountService::configureCloudflareAccess(std::string_view clientId, std::string_view clientSecret) {
  std::string id = text::trim(clientId), secret = text::trim(clientSecret);
  // The two tests differ exactly when one value is blank and the other is not. Two blank values
  // pass and clear the stored pair below.
  if (id.empty() != secret.empty())
    throw FormatError("Enter both Cloudflare Access testing credentials or leave both blank.");
  if (accounts::containsWhiteSpace(id) || accounts::containsWhiteSpace(secret))
    throw FormatError("Cloudflare Access credentials must not contain spaces or line breaks.");
  // Both halves change under one lock, so _request cannot combine an old id with a new secret. The
  // checks come before it, so refused input leaves the previous pair in place.
  std::lock_guard lock(_mutex);
  _accessClientId = id.empty() ? std::nullopt : std::optional(id);
  _accessClientSecret = secret.empty() ? std::nullopt : std::optional(secret);
}

void AccountService::login(std::string_view url, std::string_view username, std::string_view password,
                           std::string_view device) {
  // Parsed before the session is touched: a refused address throws here and an earlier session
  // stays as it was.
  net::Url parsed = parseServer(url);
  {
    // The old session is dropped before the request, so the login carries no old bearer token and
    // _request does not refuse it for being offline. The lock must end with this block, because
    // _request takes the same non-recursive mutex.
    std::lock_guard lock(_mutex);
    _server = parsed;
    _token.reset();
    _offline = false;
    _username.reset();
  }
  try {
    Json body = Json::object();
    body["username"] = text::trim(username);
    // Sent exactly as typed, unlike the user name, because blanks can be part of a password.
    body["password"] = std::string(password);
    body["device"] = std::string(device);
    Json answer = _request("auth/login", body);
    auto token = answer.find("token");
    auto name = answer.find("username");
    bool valid = token != answer.end() && token->is_string() && !token->get<std::string>().empty() &&
                 name != answer.end() && name->is_string() && !name->get<std::string>().empty();
    // A 200 answer alone is no login: both token and username must be non-empty strings. An
    // undecodable body arrives here as an empty object and fails this check too.
    need(valid, "Authentication server returned an invalid login response.");
    std::lock_guard lock(_mutex);
    _token = token->get<std::string>();
    // The session takes the name from the server's answer, which may be spelled differently from
    // the one typed.
    _username = name->get<std::string>();
  } catch (...) {
    // The lock taken inside the try block has been released by unwinding, so it can be taken again
    // here. _server keeps the new address after a failed login.
    std::lock_guard lock(_mutex);
    _token.reset();
    _username.reset();
    throw;
  }
}

// Switches the session fields without asking a server or a vault, so the caller must have verified
// the user beforehand. Both inputs are checked before the lock, and a failure leaves the current
// session unchanged.
void AccountService::startOfflineSession(std::string_view url, std::string_view username) {
  net::Url parsed = parseServer(url);
  std::string name = text::trim(username);
  if (name.empty()) throw FormatError("Invalid offline user.");
  std::lock_guard lock(_mutex);
  _server = parsed;
  _token.reset();
  _username = name;
  _offline = true;
}

// Ends the session on this device and leaves the server address and the Cloudflare pair for the
// next login.
void AccountService::clearLocalSession() {
  std::lock_guard lock(_mutex);
  _token.reset();
  _offline = false;
  _username.reset();
}

void AccountService::logout() {
  // Without a token there is no session to end on the server, and in an offline session _request
  // would throw. Clearing the fields is enough in both cases.
  if (!token()) {
    clearLocalSession();
    return;
  }
  try {
    // Sent before the fields are cleared, since _request needs the token for its Authorization
    // header. If it fails, the local session is still cleared and the caller gets the error.
    _request("auth/logout", Json::object());
  } catch (...) {
    clearLocalSession();
    throw;
  }
  clearLocalSession();
}

// Tries an address and credential pair that need not be stored yet. It works on its arguments
// alone and neither reads nor changes the session, so it can run before configureCloudflareAccess.
void AccountService::verifyCloudflareConnection(std::string_view address, std::string_view clientId,
                                                std::string_view clientSecret) const {
  net::Url url = parseServer(address);
  std::string id = text::trim(clientId), secret = text::trim(clientSecret);
  // Both values are required here, whereas configureCloudflareAccess also accepts two blanks.
  if (id.empty() || secret.empty() || accounts::containsWhiteSpace(id) || accounts::containsWhiteSpace(secret))
    throw FormatError("Enter valid, single-line Cloudflare Client ID and Secret values.");
  net::HttpRequest request;
  request.method = "GET";
  request.url = url.text() + "health";
  request.headers = {{"Accept", "application/json"}, {"CF-Access-Client-Id", id}, {"CF-Access-Client-Secret", secret}};
  BoundedAuthResponse response;
  {
    net::HttpClient client;
    response = sendBoundedAuthRequest(client, request, kConnectionCheckLimit, _timeouts.connectionCheck);
  }
  // The status is checked before the body, so a refusal is reported with its HTTP code and not as
  // a wrong service.
  if (response.statusCode != 200)
    throw AccountHttpException(response.statusCode, "Connection check returned HTTP " +
                                                        std::to_string(response.statusCode) +
                                                        ". Check Cloudflare Access and the NAS tunnel.");
  Json answer = decodeAnswerObject(response);
  auto status = answer.find("status");
  auto service = answer.find("service");
  // A 200 from some other page is not enough. An HTML page, for example, decodes to an empty
  // object, so both lookups miss and the address is refused.
  bool approved = status != answer.end() && status->is_string() && status->get<std::string>() == "ok" &&
                  service != answer.end() && service->is_string() &&
                  service->get<std::string>() == edition::authServiceIdentity;
  if (!approved) throw FormatError("The HTTPS address did not return the approved HVL authentication service.");
}

// Sends one request for the current session and returns the answer's object for status 200;
// another status throws AccountHttpException. With data it is a POST, without data a GET. The
// object may be empty when the body was not a JSON object, so callers that need a field must check
// for it.
Json AccountService::_request(const std::string& path, const std::optional<Json>& data) {
  net::HttpRequest request;
  {
    // Everything taken from the session is copied into the request under this lock, which ends
    // before the network call. A slow server therefore does not block the getters, and a session
    // change during the exchange does not alter the request already built.
    std::lock_guard lock(_mutex);
    need(!_offline, "This operation requires a fresh online NAS login.");
    need(_server.has_value(), "Configure the authentication HTTPS address first.");
    request.url = _server->text() + path;
    request.headers.push_back({"Accept", "application/json"});
    // The pair goes out together or not at all.
    if (_accessClientId && _accessClientSecret) {
      request.headers.push_back({"CF-Access-Client-Id", *_accessClientId});
      request.headers.push_back({"CF-Access-Client-Secret", *_accessClientSecret});
    }
    if (data) request.headers.push_back({"Content-Type", "application/json"});
    // Absent during login, which clears the token first.
    if (_token) request.headers.push_back({"Authorization", "Bearer " + *_token});
  }
  request.method = data ? "POST" : "GET";
  if (data) request.body = jsonText(*data);

  BoundedAuthResponse response;
  {
    // One client for this exchange alone, closed when it ends either way.
    net::HttpClient client;
    response = sendBoundedAuthRequest(client, request, kAnswerLimit, _timeouts.request);
  }
  Json answer = decodeAnswerObject(response);
  if (response.statusCode == 200) return answer;
  // Prefers the service's own message: a string as it is, another value as JSON text. With a
  // missing or null error, a 503 reads "Authentication API HTTP 503.".
  auto error = answer.find("error");
  std::string text = error != answer.end() && !error->is_null()
                         ? (error->is_string() ? error->get<std::string>() : jsonText(*error))
                         : "Authentication API HTTP " + std::to_string(response.statusCode) + ".";
  throw AccountHttpException(response.statusCode, text);
}

Json AccountService::me() { return _request("auth/me", std::nullopt); }

// Returns how many seconds the unlock lasts, at most 900. Nothing about the unlock is stored in
// this class, so the caller has to keep track of its end.
int64_t AccountService::editUnlock(std::string_view password) {
  // The nested braces build the object {"password": ...}: the JSON library reads a list of pairs
  // that each start with a string as an object.
  Json answer = _request("auth/edit/unlock", Json{{"password", std::string(password)}});
  return requireServerUnlockSeconds(answer, 900);
}

void AccountService::editLock() { _request("auth/edit/lock", Json::object()); }

int64_t AccountService::adminUnlock(std::string_view password) {
  Json answer = _request("auth/admin/unlock", Json{{"password", std::string(password)}});
  // 1800 is also the largest maximum that requireServerUnlockSeconds accepts, so raising it here
  // means raising it there.
  return requireServerUnlockSeconds(answer, 1800);
}

void AccountService::adminLock() { _request("auth/admin/lock", Json::object()); }

std::vector<AccountUser> AccountService::users() {
  Json answer = _request("auth/admin/users", std::nullopt);
  auto list = answer.find("users");
  need(list != answer.end() && list->is_array(), "Invalid account list from NAS.");
  std::vector<AccountUser> out;
  for (const auto& item : *list) {
    // An entry that is not an object is skipped, while a failedAttempts value of the wrong kind
    // throws and no list is returned.
    if (!item.is_object()) continue;
    AccountUser user;
    user.username = textForm(item, "username");
    user.failedAttempts = integerPart(item, "failedAttempts");
    auto locked = item.find("locked");
    // Locked only for a JSON true; a missing field, null, 1 or "true" reads as not locked.
    user.locked = locked != item.end() && locked->is_boolean() && locked->get<bool>();
    out.push_back(std::move(user));
  }
  return out;
}

void AccountService::addUser(std::string_view username) {
  _request("auth/admin/add-user", Json{{"username", std::string(username)}});
}

void AccountService::resetUser(std::string_view username) {
  _request("auth/admin/reset-user", Json{{"username", std::string(username)}});
}

LoginPage AccountService::audit(std::string_view sort, std::string_view direction, int64_t offset) {
  // Both words are matched against fixed lists, so they can go into the query string below without
  // escaping.
  bool sortOk = sort == "timestamp" || sort == "user" || sort == "system";
  bool directionOk = direction == "asc" || direction == "desc";
  if (!sortOk || !directionOk || offset < 0) throw ArgumentError("Invalid audit sorting or pagination.");
  // The page size is fixed at 50, so offsets 0, 50 and 100 ask for the first three pages.
  std::string path = "auth/admin/audit?sort=" + std::string(sort) + "&direction=" + std::string(direction) +
                     "&limit=50&offset=" + std::to_string(offset);
  Json answer = _request(path, std::nullopt);
  auto records = answer.find("records");
  need(records != answer.end() && records->is_array(), "Invalid NAS login record response.");
  LoginPage page;
  // The service's own figure, not the size of events; it is 0 when the field is missing.
  page.total = integerPart(answer, "total");
  for (const auto& item : *records) {
    if (!item.is_object()) continue;
    LoginEvent event;
    event.username = textForm(item, "username");
    event.device = textForm(item, "device");
    event.eventType = textForm(item, "eventType");
    auto stamp = item.find("timestamp");
    event.timestamp = stamp == item.end() || stamp->is_null() ? 0 : eventTime(textForm(item, "timestamp"));
    page.events.push_back(std::move(event));
  }
  return page;
}

void AccountService::changePassword(std::string_view current, std::string_view next) {
  _request("auth/change-password", Json{{"current", std::string(current)}, {"new", std::string(next)}});
  // Reached only when the service accepted the change. A refusal throws above and the session
  // stays signed in.
  clearLocalSession();
}

void AccountService::resetSelf(std::string_view current) {
  _request("auth/reset-self", Json{{"current", std::string(current)}});
  // As in changePassword, the session ends only after the service has accepted the request.
  clearLocalSession();
}

}  // namespace hvl
