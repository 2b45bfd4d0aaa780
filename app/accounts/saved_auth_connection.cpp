/*
 * Checks the address, client id and client secret used to reach the authentication service and
 * stores them as one JSON entry. Values read back from storage go through the same constructor as
 * new ones, so an entry that fails the checks is refused on load.
 */
#include "app/accounts/saved_auth_connection.h"

#include "app/accounts/account_service.h"
#include "app/accounts/white_space.h"
#include "app/base/errors.h"
#include "app/base/text.h"

namespace hvl {

namespace {
const char* kUnreadable =
    "Saved connection settings could not be read. Keep this device configuration intact and check secure storage.";
}

SavedAuthConnection::SavedAuthConnection(std::string_view url, std::string_view accessClientId,
                                         std::string_view accessClientSecret)
    : _url(AccountService::parseServer(url).text()),
      _accessClientId(_validateHeader(accessClientId, "Client ID")),
      _accessClientSecret(_validateHeader(accessClientSecret, "Client Secret")) {}

std::string SavedAuthConnection::_validateHeader(std::string_view value, const std::string& label) {
  std::string trimmed = text::trim(value);
  if (trimmed.empty()) throw FormatError("Cloudflare Access " + label + " is required.");
  // Runs on the trimmed text, so " abc " is accepted as "abc" while "ab c" is refused.
  if (accounts::containsWhiteSpace(trimmed))
    throw FormatError("Cloudflare Access " + label + " must be a single value without spaces or line breaks.");
  return trimmed;
}

SavedAuthConnection SavedAuthConnection::fromJson(const Json& map) {
  auto text = [&](const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return SavedAuthConnection(text("url"), text("accessClientId"), text("accessClientSecret"));
}

Json SavedAuthConnection::toJson() const {
  Json out = Json::object();
  out["url"] = _url;
  out["accessClientId"] = _accessClientId;
  out["accessClientSecret"] = _accessClientSecret;
  return out;
}

std::string SavedAuthConnection::secretForEdit(std::string_view typedSecret, std::string_view clientId,
                                               std::string_view url, const std::optional<SavedAuthConnection>& saved) {
  // Trimming makes a field of spaces count as nothing typed, which leads to the saved secret.
  std::string typed = text::trim(typedSecret);
  if (!typed.empty()) return typed;
  if (!saved) throw FormatError("Enter the Cloudflare Client Secret.");
  // The saved address and id were normalised when they were constructed, so the typed ones are
  // normalised the same way first; stray spaces around the id do not force the user to enter the
  // secret again. A real change does, because the saved secret belongs to the old pair.
  if (AccountService::parseServer(url).text() == saved->url() && text::trim(clientId) == saved->accessClientId())
    return saved->accessClientSecret();
  throw FormatError("Enter the Cloudflare Client Secret again when changing the authentication server or Client ID.");
}

AuthConnectionVault::AuthConnectionVault(const ProtectedStringStore& store) : _store(store) {}

std::optional<SavedAuthConnection> AuthConnectionVault::load() const {
  // Read outside the try block, so a failure of the store is not reported as a damaged entry.
  std::optional<std::string> stored = _store.read(std::string(key));
  if (!stored) return std::nullopt;
  try {
    Json value = parseJson(*stored);
    need(value.is_object(), kUnreadable);
    return SavedAuthConnection::fromJson(value);
  } catch (...) {
    // The entry's text is never quoted back: it holds the secret.
    throw StateError(kUnreadable);
  }
}

void AuthConnectionVault::save(const SavedAuthConnection& connection) const {
  // Needs no check of its own, since a connection cannot be built without passing the
  // constructor's.
  _store.write(std::string(key), jsonText(connection.toJson()));
}

}  // namespace hvl
