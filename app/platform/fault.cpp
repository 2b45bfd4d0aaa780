#include "app/platform/fault.h"

#include <atomic>
#include <mutex>

namespace hvl::platform {
namespace {
std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}
FaultHandler& handler() {
  static FaultHandler h;
  return h;
}
std::atomic<bool> installed{false};
}  // namespace

void faultPoint(std::string_view name) {
  if (!installed.load(std::memory_order_acquire)) return;
  FaultHandler h;
  {
    std::lock_guard lock(handlerMutex());
    h = handler();
  }
  if (h) h(name);
}

FaultHandler setFaultHandler(FaultHandler h) {
  std::lock_guard lock(handlerMutex());
  FaultHandler old = std::move(handler());
  handler() = std::move(h);
  installed.store(bool(handler()), std::memory_order_release);
  return old;
}

}  // namespace hvl::platform
