/*
 * Supplies extra connection routing and an extra CA file in the development edition. A value given
 * to a setter wins over the matching environment variable, which is read again at each call. Both
 * settings sit in one static object behind one mutex. In other editions the same functions exist
 * but do nothing, so callers need no conditions of their own.
 */
#include "app/net/development.h"

#include <cstdlib>
#include <mutex>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "edition_constants.h"

namespace hvl::net {
namespace {

struct Overrides {
  std::mutex mutex;
  std::optional<std::string> routing;
  std::optional<std::string> caFile;
};

[[maybe_unused]] Overrides& overrides() {
  static Overrides o;
  return o;
}

[[maybe_unused]] std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

#if HVL_DEVELOPMENT_EDITION

bool developmentNetworkAvailable() { return true; }

void setDevelopmentRouting(std::optional<std::string> spec) {
  std::lock_guard lock(overrides().mutex);
  overrides().routing = std::move(spec);
}

void setDevelopmentCaFile(std::optional<std::string> path) {
  std::lock_guard lock(overrides().mutex);
  overrides().caFile = std::move(path);
}

// Turns "Example=local:8443; " into the single entry "example::local:8443"; blank parts are
// skipped, and one malformed part throws and discards the whole list.
std::vector<std::string> developmentConnectTo() {
  std::optional<std::string> spec;
  {
    std::lock_guard lock(overrides().mutex);
    // Copied under the lock, so parsing and its exceptions happen outside it.
    spec = overrides().routing;
  }
  if (!spec) spec = environment("HVL_DEV_ROUTING");
  std::vector<std::string> out;
  if (!spec) return out;
  std::string_view rest = *spec;
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string entry = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) throw ArgumentError("Invalid development routing.");
    std::string host = text::asciiLower(text::trim(entry.substr(0, eq)));
    std::string target = text::trim(entry.substr(eq + 1));
    // The last colon separates the port, so a bracketed IPv6 target keeps its own colons.
    size_t colon = target.rfind(':');
    bool hostOk = !host.empty() && host.find_first_of(":/@ ") == std::string::npos;
    bool targetOk = colon != std::string::npos && colon > 0 && colon + 1 < target.size() &&
                    target.find_first_of("/@ ") == std::string::npos;
    if (targetOk)
      for (char c : target.substr(colon + 1))
        if (c < '0' || c > '9') targetOk = false;
    if (!hostOk || !targetOk) throw ArgumentError("Invalid development routing.");
    // Any port of the host goes to the given address.
    out.push_back(host + "::" + target);
  }
  return out;
}

std::optional<std::string> developmentCaFile() {
  {
    std::lock_guard lock(overrides().mutex);
    // An empty override means no extra anchor, whatever the environment says.
    if (overrides().caFile) return overrides().caFile->empty() ? std::nullopt : overrides().caFile;
  }
  return environment("HVL_DEV_CA_FILE");
}

#else

bool developmentNetworkAvailable() { return false; }
void setDevelopmentRouting(std::optional<std::string>) {}
void setDevelopmentCaFile(std::optional<std::string>) {}
std::vector<std::string> developmentConnectTo() { return {}; }
std::optional<std::string> developmentCaFile() { return std::nullopt; }

#endif

}  // namespace hvl::net
