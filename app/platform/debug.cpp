#include "app/platform/debug.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace hvl::platform {
namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
DebugSink& sink() {
  static DebugSink s;
  return s;
}
}  // namespace

void debugLine(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

DebugSink setDebugSink(DebugSink s) {
  std::lock_guard lock(sinkMutex());
  DebugSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace hvl::platform
