/*
 * Keeps one API key under a fixed entry name in a protected store and checks its form before
 * writing.
 */
#include "app/accounts/api_credentials.h"

#include "app/accounts/platform_protected_string_store.h"
#include "app/accounts/white_space.h"
#include "app/base/errors.h"
#include "app/base/text.h"

namespace hvl {

ApiCredentials::ApiCredentials() : ApiCredentials(PlatformProtectedStringStore::shared()) {}
// Holds a reference, so the store must outlive this object.
ApiCredentials::ApiCredentials(const ProtectedStringStore& store) : _store(store) {}

// Reads the store on each call; nothing is cached.
bool ApiCredentials::configured() const {
  auto value = read();
  return value && !text::trim(*value).empty();
}

std::optional<std::string> ApiCredentials::read() const { return _store.read(std::string(keySuffix)); }

void ApiCredentials::save(std::string_view key) const {
  std::string trimmed = text::trim(key);
  // Checked before the write, so a refused key does not replace the stored one.
  if (trimmed.empty() || accounts::containsWhiteSpace(trimmed))
    throw FormatError("Enter a complete API key without spaces.");
  _store.write(std::string(keySuffix), trimmed);
}

void ApiCredentials::remove() const { _store.remove(std::string(keySuffix)); }

}  // namespace hvl
