/*
 * Turns the stored text of the start-up check setting into a bool and back, writing just the two
 * spellings that load() accepts.
 */
#include "app/update/application_update_preference.h"

#include "app/base/errors.h"

namespace hvl {

bool ApplicationUpdatePreference::load() const {
  std::optional<std::string> value = _read(key);
  if (!value || *value == "true") return true;
  if (*value == "false") return false;
  throw StateError("Invalid automatic update preference.");
}

void ApplicationUpdatePreference::save(bool value) const { _write(key, value ? "true" : "false"); }

}  // namespace hvl
