#include "tests/peers/auth_service.h"

#include <algorithm>

#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/base/time.h"
#include "app/platform/token.h"

namespace hvl::peers {

namespace {

// The form in which names are compared and sessions refer to accounts: " Alba " and "ALBA" both
// give "alba". The spelling shown to clients stays in Account::username.
std::string keyOf(const std::string& name) { return text::lower(text::trim(name)); }

// Matches the content type by prefix, so "application/json; charset=utf-8" also passes. A wrong
// type, malformed JSON and a value that is not an object all end as nullopt, which the handlers
// turn into their own refusal.
std::optional<Json> bodyObject(const httplib::Request& req) {
  if (text::asciiLower(req.get_header_value("Content-Type")).rfind("application/json", 0) != 0) return std::nullopt;
  try {
    Json value = Json::parse(req.body);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// A number or null under the key counts as missing and is not converted; an empty string is a
// present value and is returned.
std::optional<std::string> textField(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Counts the bytes of UTF-8 text that are not continuation bytes (10xxxxxx). "é" is C3 A9: C3 is
// counted, A9 is not, so the result is 1.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void answer(httplib::Response& res, const Json& value) { NasStandin::json(res, 200, jsonText(value)); }

const Json kOk = Json{{"ok", true}};

}  // namespace

AuthService::AuthService(NasStandin& server, AuthConfig config) : _server(server), _config(std::move(config)) {
  using Member = void (AuthService::*)(const httplib::Request&, httplib::Response&);
  // The registered closure keeps this and the member pointer, so the service must stay alive for
  // as long as the server can call its routes.
  auto add = [this](const char* method, const char* path, Member member) {
    _server.route(method, path, [this, member](const httplib::Request& req, httplib::Response& res) {
      // Held until the handler returns. The helpers hand out raw pointers into _accounts and
      // _sessions, which stay usable only while no other thread can change those containers.
      std::lock_guard lock(_server.stateMutex());
      // Runs ahead of every handler, so /health needs the access headers too when they are
      // configured.
      if (!guard(req, res)) return;
      (this->*member)(req, res);
    });
  };
  add("GET", "/health", &AuthService::health);
  add("POST", "/auth/login", &AuthService::login);
  add("GET", "/auth/me", &AuthService::me);
  add("POST", "/auth/logout", &AuthService::logout);
  add("POST", "/auth/edit/unlock", &AuthService::editUnlock);
  add("POST", "/auth/edit/lock", &AuthService::editLock);
  add("POST", "/auth/admin/unlock", &AuthService::adminUnlock);
  add("POST", "/auth/admin/lock", &AuthService::adminLock);
  add("GET", "/auth/admin/users", &AuthService::users);
  add("POST", "/auth/admin/add-user", &AuthService::addUser);
  add("POST", "/auth/admin/reset-user", &AuthService::resetUser);
  add("GET", "/auth/admin/audit", &AuthService::audit);
  add("POST", "/auth/change-password", &AuthService::changePassword);
  add("POST", "/auth/reset-self", &AuthService::resetSelf);
}

// The one clock behind the unlock windows and recorded events, so a function set in the config
// moves them all together.
int64_t AuthService::now() const { return _config.now ? _config.now() : nowMicros(); }

void AuthService::addAccount(const std::string& username, const std::string& password, bool admin) {
  std::lock_guard lock(_server.stateMutex());
  Account a;
  a.username = text::trim(username);
  a.admin = admin;
  setPassword(a, password);
  // An account with the same key is replaced whole: its failed attempts and lock are cleared and
  // its admin flag is taken from this call. Its sessions remain, since they hold the key, which
  // has not changed.
  if (Account* existing = account(username)) {
    *existing = a;
  } else {
    _accounts.push_back(a);
  }
}

// The pointer goes into the _accounts vector, so adding an account can invalidate it. Null means
// that no account has this key.
AuthService::Account* AuthService::account(const std::string& name) {
  std::string key = keyOf(name);
  for (auto& a : _accounts)
    if (keyOf(a.username) == key) return &a;
  return nullptr;
}

const AuthService::Account* AuthService::account(const std::string& name) const {
  // Shares the search above; the cast is sound because that search changes nothing.
  return const_cast<AuthService*>(this)->account(name);
}

// Draws a new salt each time, so setting the same password twice stores different digests. It
// leaves the attempts, the lock and the sessions alone; callers handle those.
void AuthService::setPassword(Account& a, const std::string& password) {
  a.salt = newToken();
  a.digest = sha256Hex(a.salt + password);
}

bool AuthService::checks(const Account& a, const std::string& password) const {
  return sha256Hex(a.salt + password) == a.digest;
}

bool AuthService::passwordIs(const std::string& username, const std::string& password) const {
  std::lock_guard lock(_server.stateMutex());
  const Account* a = account(username);
  return a && checks(*a, password);
}

// Expects a key already passed through keyOf, as it is compared exactly. The iterator returned by
// erase continues the loop, because the erased one is no longer valid.
void AuthService::revokeSessions(const std::string& key) {
  for (auto it = _sessions.begin(); it != _sessions.end();)
    it = it->second.user == key ? _sessions.erase(it) : std::next(it);
}

void AuthService::record(const std::string& username, const std::string& device, const std::string& type) {
  _events.push_back({_nextSeq++, {username, device, type, now()}});
}

// Keeps the time the caller put in the event, unlike record(), so _events can be out of time
// order. The sequence number still follows insertion.
void AuthService::addLoginEvent(LoginEventRecord event) {
  std::lock_guard lock(_server.stateMutex());
  _events.push_back({_nextSeq++, std::move(event)});
}

std::vector<LoginEventRecord> AuthService::loginEvents() const {
  std::lock_guard lock(_server.stateMutex());
  std::vector<LoginEventRecord> out;
  for (const auto& e : _events) out.push_back(e.record);
  return out;
}

size_t AuthService::liveSessions(const std::string& username) const {
  std::lock_guard lock(_server.stateMutex());
  std::string key = keyOf(username);
  return size_t(std::count_if(_sessions.begin(), _sessions.end(), [&](const auto& s) { return s.second.user == key; }));
}

// Changes only the text sent in the unlock answers; the windows themselves still use the
// configured lifetimes. The override stays until this is called again.
void AuthService::setUnlockLifetimeAnswer(std::optional<std::string> rawJson) {
  std::lock_guard lock(_server.stateMutex());
  _lifetimeAnswer = std::move(rawJson);
}

void AuthService::setServiceIdentity(const std::string& identity) {
  std::lock_guard lock(_server.stateMutex());
  _config.serviceIdentity = identity;
}

bool AuthService::accessAllowed(const httplib::Request& req) const {
  if (_config.accessClientId.empty() && _config.accessClientSecret.empty()) return true;
  // Each header must appear exactly once, so a repeated one is refused even if its first value
  // matches. With only one value configured, both headers are still required.
  return req.get_header_value_count("CF-Access-Client-Id") == 1 &&
         req.get_header_value_count("CF-Access-Client-Secret") == 1 &&
         req.get_header_value("CF-Access-Client-Id") == _config.accessClientId &&
         req.get_header_value("CF-Access-Client-Secret") == _config.accessClientSecret;
}

bool AuthService::guard(const httplib::Request& req, httplib::Response& res) {
  if (accessAllowed(req)) return true;
  // What Cloudflare Access answers a request without its service token.
  res.status = 403;
  res.set_content("<html><body>Forbidden</body></html>", "text/html");
  return false;
}

// The scheme is matched with its exact case and one space, seven characters in all, and the rest
// is the token. A session stays in the map until logout or revokeSessions erases it.
AuthService::Session* AuthService::session(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  if (header.rfind("Bearer ", 0) != 0) return nullptr;
  auto it = _sessions.find(header.substr(7));
  return it == _sessions.end() ? nullptr : &it->second;
}

// Goes from token to session to account, so the caller gets the account's own spelling and not the
// key. A session whose account cannot be found gives nullopt.
std::optional<std::string> AuthService::sessionUser(const httplib::Request& req) const {
  std::lock_guard lock(_server.stateMutex());
  Session* s = const_cast<AuthService*>(this)->session(req);
  if (!s) return std::nullopt;
  const Account* a = account(s->user);
  return a ? std::optional(a->username) : std::nullopt;
}

std::optional<std::string> AuthService::userForToken(const std::string& token) const {
  std::lock_guard lock(_server.stateMutex());
  auto it = _sessions.find(token);
  if (it == _sessions.end()) return std::nullopt;
  const Account* a = account(it->second.user);
  return a ? std::optional(a->username) : std::nullopt;
}

// On null the 401 is already written and the handler must just return. Otherwise the pointer
// refers to the stored session, so writes through it persist, and it is valid until that session
// is erased.
AuthService::Session* AuthService::requireSession(const httplib::Request& req, httplib::Response& res) {
  Session* s = session(req);
  if (!s) NasStandin::error(res, 401, "Authentication required.");
  return s;
}

AuthService::Session* AuthService::requireAdmin(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return nullptr;
  // The end time is exclusive: at exactly adminUntil the mode is already locked. Zero, the
  // starting value, therefore means locked.
  if (s->adminUntil <= now()) {
    NasStandin::error(res, 403, "Administrator Mode is locked.");
    return nullptr;
  }
  return s;
}

// Joined as text so that an override is sent exactly as given, even when it is not a number:
// "\"900\"" yields {"expiresInSeconds":"900"}.
std::string AuthService::lifetimeAnswer(int64_t seconds) const {
  return "{\"expiresInSeconds\":" + (_lifetimeAnswer ? *_lifetimeAnswer : std::to_string(seconds)) + "}";
}

void AuthService::health(const httplib::Request&, httplib::Response& res) {
  answer(res, Json{{"status", "ok"}, {"service", _config.serviceIdentity}});
}

void AuthService::login(const httplib::Request& req, httplib::Response& res) {
  auto body = bodyObject(req);
  auto name = body ? textField(*body, "username") : std::nullopt;
  auto password = body ? textField(*body, "password") : std::nullopt;
  // The device is optional: a missing or non-string value is recorded as empty and does not refuse
  // the login.
  std::string device = body ? textField(*body, "device").value_or("") : "";
  if (!name || !password) return NasStandin::error(res, 400, "Invalid login request.");
  Account* a = account(*name);
  // An unknown name gets the same answer as a wrong password, and the attempt is recorded under
  // the trimmed name as typed.
  if (!a) {
    record(text::trim(*name), device, "login_failed");
    return NasStandin::error(res, 401, "Invalid username or password.");
  }
  // Tested before the password, so a locked account is refused even with the right one. In these
  // routes, resetUser is what clears the lock.
  if (a->locked) {
    record(a->username, device, "login_locked");
    return NasStandin::error(res, 403, "Account locked. An administrator must reset it.");
  }
  if (!checks(*a, *password)) {
    a->failedAttempts += 1;
    // The fifth wrong password in a row sets the lock but is still answered with 401; the sixth
    // attempt meets the 403 above. A successful login in between returns the count to zero.
    if (a->failedAttempts >= 5) a->locked = true;
    record(a->username, device, "login_failed");
    return NasStandin::error(res, 401, "Invalid username or password.");
  }
  a->failedAttempts = 0;
  std::string token = newToken() + newToken();
  // Both unlock windows start closed, and the account's other sessions are kept.
  _sessions[token] = Session{keyOf(a->username), 0, 0};
  record(a->username, device, "login");
  answer(res, Json{{"token", token}, {"username", a->username}});
}

void AuthService::me(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  const Account* a = account(s->user);
  // Read once so that both flags are judged at the same instant.
  int64_t t = now();
  answer(res, Json{{"username", a ? a->username : s->user},
                   {"admin", a && a->admin},
                   {"editUnlocked", s->editUntil > t},
                   {"adminUnlocked", s->adminUntil > t}});
}

void AuthService::logout(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  const Account* a = account(s->user);
  // Recorded before the erase, which destroys the session that s points to.
  record(a ? a->username : s->user, "", "logout");
  // The offset is within the header because requireSession has already found the "Bearer " prefix
  // in it.
  _sessions.erase(req.get_header_value("Authorization").substr(7));
  answer(res, kOk);
}

void AuthService::editUnlock(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  auto body = bodyObject(req);
  auto password = body ? textField(*body, "password") : std::nullopt;
  if (!password) return NasStandin::error(res, 400, "Invalid unlock request.");
  if (*password != _config.editPassword) return NasStandin::error(res, 403, "Incorrect Edit Mode password.");
  // Seconds become microseconds: 900 gives 900,000,000. Unlocking again restarts the window from
  // now and does not add to what was left.
  s->editUntil = now() + _config.editLifetimeSeconds * 1000000;
  NasStandin::json(res, 200, lifetimeAnswer(_config.editLifetimeSeconds));
}

void AuthService::editLock(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  s->editUntil = 0;
  answer(res, kOk);
}

void AuthService::adminUnlock(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  auto body = bodyObject(req);
  auto password = body ? textField(*body, "password") : std::nullopt;
  if (!password) return NasStandin::error(res, 400, "Invalid unlock request.");
  const Account* a = account(s->user);
  // The account's right is checked before the password, so a user without it gets this answer
  // whatever password was sent.
  if (!a || !a->admin) return NasStandin::error(res, 403, "Administrator rights required.");
  if (*password != _config.adminPassword) return NasStandin::error(res, 403, "Incorrect administrator password.");
  s->adminUntil = now() + _config.adminLifetimeSeconds * 1000000;
  NasStandin::json(res, 200, lifetimeAnswer(_config.adminLifetimeSeconds));
}

void AuthService::adminLock(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  s->adminUntil = 0;
  answer(res, kOk);
}

void AuthService::users(const httplib::Request& req, httplib::Response& res) {
  if (!requireAdmin(req, res)) return;
  Json list = Json::array();
  for (const auto& a : _accounts)
    list.push_back(Json{{"username", a.username}, {"failedAttempts", a.failedAttempts}, {"locked", a.locked}});
  answer(res, Json{{"users", list}});
}

void AuthService::addUser(const httplib::Request& req, httplib::Response& res) {
  if (!requireAdmin(req, res)) return;
  auto body = bodyObject(req);
  auto name = body ? textField(*body, "username") : std::nullopt;
  // Surrounding whitespace is refused, not trimmed away, so the stored name is exactly what was
  // sent. The limit of 64 counts bytes, while password lengths count code points.
  if (!name || text::trim(*name).empty() || text::trim(*name) != *name || name->size() > 64 ||
      name->find_first_of(" \t\r\n") != std::string::npos)
    return NasStandin::error(res, 400, "Invalid user name.");
  // Compared by key, so "ALBA" conflicts with an existing "alba".
  if (account(*name)) return NasStandin::error(res, 409, "That user already exists.");
  Account a;
  a.username = *name;
  setPassword(a, _config.defaultPassword);
  _accounts.push_back(a);
  answer(res, kOk);
}

void AuthService::resetUser(const httplib::Request& req, httplib::Response& res) {
  if (!requireAdmin(req, res)) return;
  auto body = bodyObject(req);
  auto name = body ? textField(*body, "username") : std::nullopt;
  // A missing or unreadable name ends in the same 404 as an unknown one.
  Account* a = name ? account(*name) : nullptr;
  if (!a) return NasStandin::error(res, 404, "No such user.");
  setPassword(*a, _config.defaultPassword);
  a->failedAttempts = 0;
  a->locked = false;
  // Ends the sessions opened with the old password. An administrator who resets their own account
  // is signed out as well.
  revokeSessions(keyOf(a->username));
  record(a->username, "", "password_reset");
  answer(res, kOk);
}

void AuthService::audit(const httplib::Request& req, httplib::Response& res) {
  if (!requireAdmin(req, res)) return;
  std::string sort = req.get_param_value("sort"), direction = req.get_param_value("direction");
  std::string limitText = req.get_param_value("limit"), offsetText = req.get_param_value("offset");
  auto number = [](const std::string& s) -> int64_t {
    // Nine digits at most keep stoll and the later offset + limit in range. A missing value, a
    // sign or any other character gives -1, which the check below refuses, so both parameters are
    // required.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(s);
  };
  int64_t limit = number(limitText), offset = number(offsetText);
  bool sortOk = sort == "timestamp" || sort == "user" || sort == "system";
  if (!sortOk || (direction != "asc" && direction != "desc") || limit < 1 || limit > 100 || offset < 0)
    return NasStandin::error(res, 400, "Invalid audit query.");
  std::vector<const Event*> order;
  for (const auto& e : _events) order.push_back(&e);
  // Tuples compare left to right: the chosen column, then time, then the unique sequence number,
  // so no two events tie. Sorting by timestamp uses an empty first element to keep the three
  // return types equal.
  auto key = [&](const Event* e) {
    if (sort == "user") return std::make_tuple(keyOf(e->record.username), e->record.at, e->seq);
    if (sort == "system") return std::make_tuple(text::lower(e->record.device), e->record.at, e->seq);
    return std::make_tuple(std::string(), e->record.at, e->seq);
  };
  std::stable_sort(order.begin(), order.end(), [&](const Event* a, const Event* b) { return key(a) < key(b); });
  // Reverses the tie-breakers too, so events of one user come newest first.
  if (direction == "desc") std::reverse(order.begin(), order.end());
  Json records = Json::array();
  // With 25 events, offset 20 and limit 10, this sends the last five. An offset past the end sends
  // an empty list, and total still counts all events.
  for (size_t i = size_t(offset); i < order.size() && i < size_t(offset + limit); ++i) {
    const auto& r = order[i]->record;
    records.push_back(Json{{"username", r.username},
                           {"device", r.device},
                           {"eventType", r.eventType},
                           {"timestamp", formatIso8601Utc(r.at)}});
  }
  answer(res, Json{{"records", records}, {"total", order.size()}});
}

void AuthService::changePassword(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  auto body = bodyObject(req);
  auto current = body ? textField(*body, "current") : std::nullopt;
  auto next = body ? textField(*body, "new") : std::nullopt;
  if (!current || !next) return NasStandin::error(res, 400, "Invalid password request.");
  Account* a = account(s->user);
  if (!a || !checks(*a, *current)) return NasStandin::error(res, 403, "Current password is incorrect.");
  // Measured in characters, not bytes: "éééé" is eight bytes long but counts as four and is
  // accepted.
  size_t n = codePoints(*next);
  if (n < 4 || n > 256) return NasStandin::error(res, 400, "Passwords must contain 4 to 256 characters.");
  setPassword(*a, *next);
  std::string name = a->username;
  // Erases the caller's session too, so s must not be used afterwards and the user has to log in
  // again. The key is built from the account name because revokeSessions takes it by reference,
  // and s->user would be destroyed in the middle of its loop.
  revokeSessions(keyOf(name));
  record(name, "", "password_changed");
  answer(res, kOk);
}

void AuthService::resetSelf(const httplib::Request& req, httplib::Response& res) {
  Session* s = requireSession(req, res);
  if (!s) return;
  auto body = bodyObject(req);
  auto current = body ? textField(*body, "current") : std::nullopt;
  if (!current) return NasStandin::error(res, 400, "Invalid password request.");
  Account* a = account(s->user);
  if (!a || !checks(*a, *current)) return NasStandin::error(res, 403, "Current password is incorrect.");
  // Unlike resetUser, this needs the current password and leaves failedAttempts and locked as they
  // are.
  setPassword(*a, _config.defaultPassword);
  std::string name = a->username;
  revokeSessions(keyOf(name));
  record(name, "", "password_reset");
  answer(res, kOk);
}

}  // namespace hvl::peers
