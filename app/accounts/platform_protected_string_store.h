#pragma once

#include "app/accounts/protected_string_store.h"

namespace hvl {

// The device's protected store: one Secret Service item per key (libsecret),
// in the default collection, found by the attribute "key" = the scoped key.
// No reachable service, a locked collection or a refused call is a
// ProtectedStoreFailure. Before each call the session bus is asked whether a
// Secret Service owns its name or can be started, so a desktop without one
// is answered at once; no session bus is ever launched. Calls are
// serialised; safe from any thread.
class PlatformProtectedStringStore final : public ProtectedStringStore {
 public:
  static const PlatformProtectedStringStore& shared();

  std::optional<std::string> read(const std::string& key) const override;
  void write(const std::string& key, const std::string& value) const override;
  void remove(const std::string& key) const override;
};

}  // namespace hvl
