/*
 * Lets a user who has signed in online sign in again without a network, by checking passwords
 * against records in one protected store entry. The entry is a JSON object with a version and a
 * map of users, each record holding a login verifier, times, a failure count and, once enrolled, a
 * second verifier for Edit Mode. Each operation takes the process-wide lock, reads the whole map,
 * changes one record or removes some, and writes the map back. enrollLogin has to come first,
 * since the other checks and enrollEdit need its record.
 */
#include "app/accounts/offline_auth.h"

#include <mutex>

#include "app/accounts/editor_lock.h"
#include "app/base/text.h"

namespace hvl {

namespace {

const char* kUnreadable =
    "The protected offline-login store is unreadable. No accounts have been changed. Authenticate online to recover.";

// Held around every read-modify-write of the entry. Vault objects are made
// per use, so the lock belongs to the process, not to an object; without it
// two checks that read the same count would each write count + 1 and let an
// extra guess through.
std::mutex& vaultMutex() {
  // Not recursive: the public operations each take it while the underscore helpers do not, so one
  // operation must not call another.
  static std::mutex m;
  return m;
}

bool isText(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_string();
}

bool isInteger(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_number_integer();
}

bool isTrue(const Json& record, const char* field) {
  auto it = record.find(field);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// For fields already checked by _record or isInteger; at() throws when the field is missing. The
// same holds for text_.
int64_t integer(const Json& record, const char* field) { return record.at(field).get<int64_t>(); }
std::string text_(const Json& record, const char* field) { return record.at(field).get<std::string>(); }

}  // namespace

// Keeps references, so the store and the clock must outlive the vault.
OfflineAuthVault::OfflineAuthVault(const ProtectedStringStore& store, const Clock& clock)
    : _store(store), _clock(clock) {}

// Builds the map key as the JSON text of [server, user]. JSON quoting keeps the two parts apart
// whatever characters they contain. The user is lower-cased, so "Ann" and " ann " share a record,
// while the server is only trimmed. clearServer depends on this exact shape.
std::string OfflineAuthVault::_key(std::string_view server, std::string_view user) {
  return jsonText(Json::array({text::trim(server), text::lower(text::trim(user))}));
}

Json OfflineAuthVault::_read() const {
  std::optional<std::string> entry = _store.read(std::string(key));
  // No entry yet means no users. An entry that exists but cannot be understood throws instead of
  // reading as empty, because the next _write would then replace every account in it.
  if (!entry) return Json::object();
  need(text::utf16Length(*entry) <= kMaxCharacters, kUnreadable);
  Json value;
  try {
    value = parseJson(*entry);
  } catch (...) {
    throw StateError(kUnreadable);
  }
  need(value.is_object(), kUnreadable);
  auto version = value.find("version");
  need(version != value.end() && version->is_number() && *version == Json(1), kUnreadable);
  auto users = value.find("users");
  need(users != value.end() && users->is_object(), kUnreadable);
  return *users;
}

void OfflineAuthVault::_write(const Json& users) const {
  Json entry = Json::object();
  entry["version"] = 1;
  entry["users"] = users;
  std::string text = jsonText(entry);
  // Measured like the limit in _read, so an entry that _read would refuse for its length is not
  // written. The check precedes the write, and a full store keeps its previous content.
  need(text::utf16Length(text) <= kMaxCharacters, "The protected offline-login store is full.");
  _store.write(std::string(key), text);
}

// Returns nothing for an unknown user but throws for a malformed record, so callers can tell the
// two apart. The fields tested here can be read without further checks afterwards; the Edit Mode
// fields are optional and are left to the callers.
std::optional<Json> OfflineAuthVault::_record(const Json& users, const std::string& recordKey) {
  auto it = users.find(recordKey);
  if (it == users.end()) return std::nullopt;
  const Json& r = *it;
  bool valid = r.is_object() && isText(r, "username") && isText(r, "salt") && isText(r, "hash") &&
               isInteger(r, "verifiedAt") && isInteger(r, "seenAt") && isInteger(r, "failed") &&
               r.find("locked") != r.end() && r.at("locked").is_boolean();
  need(valid, "Offline account record is invalid. Sign in online.");
  return r;
}

// Decides by the device clock whether a record may still be used offline. seenAt is the last
// recorded use, and a clock behind it by more than kClockTolerance is refused. verifiedAt, set by
// enrollLogin, starts the lifetime: an age of exactly kEnrollmentLifetime passes and one
// microsecond more fails. A clock earlier than verifiedAt also counts as expired.
void OfflineAuthVault::_checkEligibility(const Json& record) const {
  Micros now = _now();
  if (now + kClockTolerance < integer(record, "seenAt"))
    throw OfflineAuthFailure(
        "Device time moved backwards. An online sign-in is required before offline access can resume.");
  Micros verifiedAt = integer(record, "verifiedAt");
  if (now < verifiedAt || now - verifiedAt > kEnrollmentLifetime)
    throw OfflineAuthFailure("Offline authorization has expired. Sign in online to renew it.");
}

// Called with the password of an accepted online login. It replaces the login verifier under a
// fresh salt, restarts the lifetime and clears the failure count and lock.
void OfflineAuthVault::enrollLogin(std::string_view password, std::string_view server, std::string_view user) const {
  if (text::trim(server).empty() || text::trim(user).empty() || password.empty())
    throw FormatError("Cannot enroll an empty offline account.");
  std::lock_guard lock(vaultMutex());
  Json users = _read();
  std::string recordKey = _key(server, user);
  std::optional<Json> existing = _record(users, recordKey);
  std::string salt = EditorLock::salt();
  std::string hash = EditorLock::hash(password, salt);
  Micros now = _now();
  Json record = Json::object();
  // Stored as typed, although the key is lower-cased; verifyLogin returns this spelling.
  record["username"] = std::string(user);
  record["salt"] = salt;
  record["hash"] = hash;
  record["verifiedAt"] = now;
  record["seenAt"] = now;
  record["failed"] = 0;
  record["locked"] = false;
  // Edit Mode has its own password and lock, so a new login carries them over unchanged and does
  // not reopen a locked Edit Mode. Each field is copied only if its type is right; a dropped
  // editFailed makes verifyEdit report a lock.
  if (existing) {
    if (isText(*existing, "editSalt")) record["editSalt"] = existing->at("editSalt");
    if (isText(*existing, "editHash")) record["editHash"] = existing->at("editHash");
    if (isInteger(*existing, "editFailed")) record["editFailed"] = existing->at("editFailed");
    auto locked = existing->find("editLocked");
    if (locked != existing->end() && locked->is_boolean()) record["editLocked"] = *locked;
  }
  users[recordKey] = record;
  _write(users);
}

// Checks lock, then eligibility, then password, so a locked or expired record is refused before
// the costly digest and without using up an attempt. Returns the user name stored at enrolment.
std::string OfflineAuthVault::verifyLogin(std::string_view password, std::string_view server,
                                          std::string_view user) const {
  std::lock_guard lock(vaultMutex());
  Json users = _read();
  std::string recordKey = _key(server, user);
  std::optional<Json> found = _record(users, recordKey);
  if (!found)
    throw OfflineAuthFailure(
        "This account has not signed in online on this device. Connect to Wi-Fi and sign in first.");
  Json record = *found;
  // Either sign is enough, so a record whose count reached the limit is refused even if its flag
  // is false.
  if (isTrue(record, "locked") || integer(record, "failed") >= kAttempts)
    throw OfflineAuthFailure(
        "Offline login is locked after five failed attempts. An authorized online sign-in is required.");
  _checkEligibility(record);
  bool match = false;
  try {
    match = EditorLock::verify(password, text_(record, "salt"), text_(record, "hash"));
  } catch (...) {
    // A verifier that cannot be computed or decoded is not a wrong password: the count stays as it
    // is and nothing is written.
    throw StateError("Offline verifier could not be checked. Sign in online.");
  }
  record["seenAt"] = _now();
  if (match) {
    record["failed"] = 0;
    users[recordKey] = record;
    // Written before returning, so a login whose record cannot be saved fails with the store's
    // error.
    _write(users);
    return text_(record, "username");
  }
  int64_t count = integer(record, "failed") + 1;
  record["failed"] = count;
  record["locked"] = count >= kAttempts;
  users[recordKey] = record;
  // The new count is stored before the exception leaves, so restarting the program does not give
  // the attempt back. With failed at kAttempts - 1, a wrong password stores kAttempts, sets locked
  // and reaches the last throw.
  _write(users);
  if (count < kAttempts)
    throw OfflineAuthFailure("Incorrect offline password. " + std::to_string(kAttempts - count) +
                             " attempt(s) remain.");
  throw OfflineAuthFailure("Offline login locked after five failed attempts. Sign in online.");
}

// Rechecks a running offline session without a password: the record must still exist, be unlocked
// and be within its time limits.
void OfflineAuthVault::validateActiveSession(std::string_view server, std::string_view user) const {
  std::lock_guard lock(vaultMutex());
  Json users = _read();
  std::string recordKey = _key(server, user);
  std::optional<Json> found = _record(users, recordKey);
  if (!found)
    throw OfflineAuthFailure("Offline account enrollment no longer exists. Sign in online to restore access.");
  Json record = *found;
  if (isTrue(record, "locked") || integer(record, "failed") >= kAttempts)
    throw OfflineAuthFailure("Offline login has been locked. An online sign-in is required.");
  _checkEligibility(record);
  Micros now = _now();
  // Moves seenAt forward only, and skips the store write when time has not advanced.
  if (integer(record, "seenAt") < now) {
    record["seenAt"] = now;
    users[recordKey] = record;
    _write(users);
  }
}

// Adds or replaces the Edit Mode verifier in an existing login record and resets its count and
// lock. verifiedAt is left alone, so this does not extend the offline lifetime.
void OfflineAuthVault::enrollEdit(std::string_view password, std::string_view server, std::string_view user) const {
  std::lock_guard lock(vaultMutex());
  Json users = _read();
  std::string recordKey = _key(server, user);
  std::optional<Json> found = _record(users, recordKey);
  if (!found) throw OfflineAuthFailure("Online user enrollment is required first.");
  Json record = *found;
  std::string salt = EditorLock::salt();
  record["editSalt"] = salt;
  record["editHash"] = EditorLock::hash(password, salt);
  record["editFailed"] = 0;
  record["editLocked"] = false;
  record["seenAt"] = _now();
  users[recordKey] = record;
  _write(users);
}

// Follows verifyLogin with the Edit Mode fields. Failures are counted in editFailed, so wrong Edit
// Mode passwords do not use up login attempts.
void OfflineAuthVault::verifyEdit(std::string_view password, std::string_view server, std::string_view user) const {
  std::lock_guard lock(vaultMutex());
  Json users = _read();
  std::string recordKey = _key(server, user);
  std::optional<Json> found = _record(users, recordKey);
  if (!found || !isText(*found, "editSalt") || !isText(*found, "editHash"))
    throw OfflineAuthFailure("Edit Mode has not been enabled for offline use. Unlock Edit Mode online once first.");
  Json record = *found;
  _checkEligibility(record);
  // _record does not check editFailed, so its type is tested before integer() reads it; a missing
  // or non-integer count is treated as locked.
  if (isTrue(record, "editLocked") || !isInteger(record, "editFailed") || integer(record, "editFailed") >= kAttempts)
    throw OfflineAuthFailure("Offline Edit Mode is locked. Unlock Edit Mode online to reset it.");
  bool match = false;
  try {
    match = EditorLock::verify(password, text_(record, "editSalt"), text_(record, "editHash"));
  } catch (...) {
    throw StateError("Offline Edit Mode verifier is invalid. Unlock online.");
  }
  record["seenAt"] = _now();
  if (match) {
    record["editFailed"] = 0;
    users[recordKey] = record;
    _write(users);
    return;
  }
  int64_t count = integer(record, "editFailed") + 1;
  record["editFailed"] = count;
  record["editLocked"] = count >= kAttempts;
  users[recordKey] = record;
  // As in verifyLogin, the attempt is stored before the caller hears of the failure.
  _write(users);
  if (count < kAttempts)
    throw OfflineAuthFailure("Incorrect Edit Mode password. " + std::to_string(kAttempts - count) +
                             " attempt(s) remain.");
  throw OfflineAuthFailure("Offline Edit Mode locked after five failures.");
}

void OfflineAuthVault::clearUser(std::string_view server, std::string_view user) const {
  std::lock_guard lock(vaultMutex());
  Json users = _read();
  // Erasing an unknown user does nothing, and the map is then written back with the same records.
  users.erase(_key(server, user));
  _write(users);
}

void OfflineAuthVault::clearServer(std::string_view server) const {
  std::lock_guard lock(vaultMutex());
  Json users = _read();
  std::string prefix = "[" + jsonText(Json(text::trim(server))) + ",";
  // Users of other servers are copied into a new map, which avoids erasing from the one being
  // iterated.
  Json kept = Json::object();
  for (auto it = users.begin(); it != users.end(); ++it)
    if (!text::startsWith(it.key(), prefix)) kept[it.key()] = it.value();
  _write(kept);
}

}  // namespace hvl
