#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"

namespace hvl {

// Every protected entry of this system lives under this prefix.
inline constexpr std::string_view kProtectedKeyPrefix = "hvl_v048_production_";

// The protected store itself failed (no Secret Service, locked keyring,
// refused write). Its text never holds a stored value.
class ProtectedStoreFailure : public Failure {
 public:
  explicit ProtectedStoreFailure(std::string message) : Failure("ProtectedStorageException", std::move(message)) {}
};

// Text values under keys that begin with kProtectedKeyPrefix. Callers pass the
// key suffix; every implementation goes through scoped(). A failure of the
// store is a ProtectedStoreFailure, never an empty answer.
class ProtectedStringStore {
 public:
  virtual ~ProtectedStringStore() = default;
  virtual std::optional<std::string> read(const std::string& key) const = 0;
  virtual void write(const std::string& key, const std::string& value) const = 0;
  // `delete` of the store; absent is no error.
  virtual void remove(const std::string& key) const = 0;

  static std::string scoped(std::string_view key) { return std::string(kProtectedKeyPrefix) + std::string(key); }
};

}  // namespace hvl
