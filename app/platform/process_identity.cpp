#include "app/platform/process_identity.h"

#include "app/base/errors.h"

namespace hvl::platform {

WindowsProcessExit WindowsProcessExit::capture(const std::filesystem::path&, uint64_t) {
  throw StateError("Expected application process unavailable.");
}
WindowsProcessExit::WindowsProcessExit(WindowsProcessExit&& other) noexcept
    : _identity(std::move(other._identity)), _handle(other._handle) {
  other._handle = -1;
}
WindowsProcessExit& WindowsProcessExit::operator=(WindowsProcessExit&& other) noexcept {
  std::swap(_identity, other._identity);
  std::swap(_handle, other._handle);
  return *this;
}
WindowsProcessExit::~WindowsProcessExit() = default;
bool WindowsProcessExit::hasExited() const { return false; }
void WindowsProcessExit::close() {}
std::optional<uint64_t> processStartTime(uint64_t) { return std::nullopt; }
uint32_t startDetached(const std::filesystem::path&, const std::vector<std::string>&, const std::filesystem::path&) {
  return 0;
}

}  // namespace hvl::platform
