#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hvl {

// The start-up update check setting, over the store's setting callbacks.
class ApplicationUpdatePreference {
 public:
  static constexpr const char* key = "application_update_check_at_startup";
  using Read = std::function<std::optional<std::string>(const std::string&)>;
  using Write = std::function<void(const std::string&, const std::string&)>;

  ApplicationUpdatePreference(Read read, Write write) : _read(std::move(read)), _write(std::move(write)) {}
  // Absent or "true" -> true, "false" -> false, anything else is refused.
  bool load() const;
  void save(bool value) const;

 private:
  Read _read;
  Write _write;
};

}  // namespace hvl
