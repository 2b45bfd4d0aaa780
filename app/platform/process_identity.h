#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hvl::platform {

// A process told apart from any later one with the same id: its id, its
// start time and the executable it runs.
struct ProcessIdentity {
  uint32_t processId = 0;
  uint64_t creationTime = 0;  // start time in clock ticks since boot (/proc/<pid>/stat field 22)
  std::filesystem::path imagePath;
};

// The identity of a running process and an open pidfd on it, to tell when
// it has exited.
class ProcessExit {
 public:
  // ArgumentError for an id of 0 or a relative path; StateError when the
  // process is gone, runs another image or has already exited.
  static ProcessExit capture(const std::filesystem::path& imagePath, uint64_t processId);

  ProcessExit(ProcessExit&& other) noexcept;
  ProcessExit& operator=(ProcessExit&& other) noexcept;
  ProcessExit(const ProcessExit&) = delete;
  ProcessExit& operator=(const ProcessExit&) = delete;
  ~ProcessExit();

  bool hasExited() const;
  void close();

  const ProcessIdentity& identity() const { return _identity; }
  int handle() const { return _handle; }

 private:
  ProcessExit(ProcessIdentity identity, int handle) : _identity(std::move(identity)), _handle(handle) {}
  ProcessIdentity _identity;
  int _handle = -1;
};

// Start time of a process as /proc reports it; none when it is gone.
std::optional<uint64_t> processStartTime(uint64_t processId);

// Starts a program detached: its own session, no standard streams (they go to
// /dev/null), the given working folder. Returns its process id.
uint32_t startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& workingFolder);

}  // namespace hvl::platform
