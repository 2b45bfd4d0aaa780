#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/accounts/protected_string_store.h"
#include "app/base/json.h"

namespace hvl {

// The device's one verified connection to the authentication service.
class SavedAuthConnection {
 public:
  // The address becomes AccountService::parseServer's normalised text; the
  // id and secret are trimmed and must be single non-empty values.
  SavedAuthConnection(std::string_view url, std::string_view accessClientId, std::string_view accessClientSecret);

  const std::string& url() const { return _url; }
  const std::string& accessClientId() const { return _accessClientId; }
  const std::string& accessClientSecret() const { return _accessClientSecret; }

  // Each key's value when it is a JSON string, else "" (which then fails).
  static SavedAuthConnection fromJson(const Json& map);
  // {"url", "accessClientId", "accessClientSecret"} in that order.
  Json toJson() const;

  // The secret to save: the typed one, or the saved one when neither the
  // address nor the client id changed.
  static std::string secretForEdit(std::string_view typedSecret, std::string_view clientId, std::string_view url,
                                   const std::optional<SavedAuthConnection>& saved);

 private:
  static std::string _validateHeader(std::string_view value, const std::string& label);
  std::string _url;
  std::string _accessClientId;
  std::string _accessClientSecret;
};

// The saved connection in protected storage.
class AuthConnectionVault {
 public:
  static constexpr std::string_view key = "talvin_v046_phase4d1_cloudflare_connection_v1";

  explicit AuthConnectionVault(const ProtectedStringStore& store);
  // None when nothing is saved; a damaged entry is a StateError; a failure of
  // the store passes through unchanged.
  std::optional<SavedAuthConnection> load() const;
  void save(const SavedAuthConnection& connection) const;

 private:
  const ProtectedStringStore& _store;
};

}  // namespace hvl
