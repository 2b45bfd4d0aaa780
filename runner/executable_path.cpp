/*
 * Reads the running program's own path from procfs and derives neighbouring file paths from it by
 * cutting strings alone.
 */
#include "runner/executable_path.h"

#include <unistd.h>

#include <vector>

namespace hvl::runner {

std::optional<std::string> executablePath() {
  std::vector<char> buffer(32768);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A full buffer may hold a cut path.
  if (n < 1 || n > 32767) return std::nullopt;
  return std::string(buffer.data(), size_t(n));
}

std::optional<std::string> besideExecutable(std::string_view executable, std::string_view name) {
  size_t slash = executable.find_last_of('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // `slash + 1` keeps the separator: "/opt/a/run" with "x" gives "/opt/a/x".
  return std::string(executable.substr(0, slash + 1)) + std::string(name);
}

}  // namespace hvl::runner
