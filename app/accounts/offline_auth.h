#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/accounts/protected_string_store.h"
#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/time.h"

namespace hvl {

// A refused offline access; its text is the sentence users see.
class OfflineAuthFailure : public Failure {
 public:
  explicit OfflineAuthFailure(std::string message) : Failure("OfflineAuthFailure", std::move(message)) {}
  std::string display() const override { return message(); }
};

// Offline sign-in and Edit Mode verifiers of the users who signed in online
// on this device, in one protected entry. Every operation reads the whole
// entry, changes one record and writes it back, holding one process-wide lock
// for the whole read-modify-write, so that concurrent checks never lose a
// counted failure.
class OfflineAuthVault {
 public:
  static constexpr std::string_view key = "talvin_v046_4d6_offline_auth_v1";
  static constexpr size_t kMaxCharacters = 65536;
  static constexpr Micros kClockTolerance = 300000000;         // 5 minutes
  static constexpr Micros kEnrollmentLifetime = 604800000000;  // 7 days
  static constexpr int64_t kAttempts = 5;

  OfflineAuthVault(const ProtectedStringStore& store, const Clock& clock);

  void enrollLogin(std::string_view password, std::string_view server, std::string_view user) const;
  // The user name the service returned at the last online login.
  std::string verifyLogin(std::string_view password, std::string_view server, std::string_view user) const;
  void validateActiveSession(std::string_view server, std::string_view user) const;
  void enrollEdit(std::string_view password, std::string_view server, std::string_view user) const;
  void verifyEdit(std::string_view password, std::string_view server, std::string_view user) const;
  void clearUser(std::string_view server, std::string_view user) const;
  void clearServer(std::string_view server) const;

  // The record key: compact JSON of [trimmed server, trimmed lower-cased user].
  static std::string _key(std::string_view server, std::string_view user);

 private:
  Json _read() const;
  void _write(const Json& users) const;
  static std::optional<Json> _record(const Json& users, const std::string& key);
  void _checkEligibility(const Json& record) const;
  Micros _now() const { return _clock.now(); }

  const ProtectedStringStore& _store;
  const Clock& _clock;
};

}  // namespace hvl
