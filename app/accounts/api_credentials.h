#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/accounts/protected_string_store.h"

namespace hvl {

// The user's OpenAI API key in protected storage.
class ApiCredentials {
 public:
  static constexpr std::string_view keySuffix = "halvenor_phase4d1_openai_api_key";

  // Over the device's protected store.
  ApiCredentials();
  explicit ApiCredentials(const ProtectedStringStore& store);

  // A value is stored and is not blank.
  bool configured() const;
  // The stored value as it is.
  std::optional<std::string> read() const;
  // Trimmed; an empty key or one holding white space is a FormatError and the
  // stored key stays.
  void save(std::string_view key) const;
  void remove() const;

 private:
  const ProtectedStringStore& _store;
};

}  // namespace hvl
