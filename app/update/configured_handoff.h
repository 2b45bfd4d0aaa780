#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/platform/process_identity.h"

namespace hvl {

// Size and SHA-256 an outside helper executable must have; fixed when the
// helpers are built.
struct HelperIdentity {
  uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex characters
};

// Where the handoff works and what it trusts. `production()` takes the
// fixed locations under the system root, the running executable and the
// edition's helper identities (in a development build with its stand-ins,
// those of the helper stand-ins it built).
struct HandoffSetup {
  std::filesystem::path approvedRoot;       // <system root>/HVL/v0.4.8/ManagedInstallation
  std::filesystem::path installer;          // <system root>/HVL/v0.4.8/Installer
  std::filesystem::path runningExecutable;  // /proc/self/exe
  uint64_t processId = 0;                   // this process
  HelperIdentity handoffHelper;
  HelperIdentity supervisorHelper;
  // The readiness loop's pause between looks; the UI passes one that keeps
  // its event loop turning.
  std::function<void(std::chrono::milliseconds)> pause;
  // Monotonic microseconds for the readiness window.
  std::function<int64_t()> monotonicMicros;

  static HandoffSetup production();
};

// Hands the running application over to the outside handoff executable
// through records in the managed installation root: request, ready, release,
// cancel. Every record holds this handoff's token and nothing else.
class ConfiguredHandoff {
 public:
  explicit ConfiguredHandoff(std::filesystem::path root, HandoffSetup setup = HandoffSetup::production());

  void prepare(const std::function<bool()>& authorized);
  void release(const std::function<bool()>& libraryClosed, const std::function<bool()>& authorized);
  void cancel();

  const std::optional<std::string>& token() const { return _token; }
  bool launched() const { return _launched; }
  bool released() const { return _released; }
  const HandoffSetup& setup() const { return _setup; }

  static constexpr const char* kHandoffSource = "HVL-ProductionUpdateHandoff.exe";
  static constexpr const char* kSupervisorSource = "HVL-ProductionUpdateSupervisor.exe";
  static constexpr const char* kHandoffCopy = "HVL-ProductionUpdateHandoff-0.4.8+46.exe";
  static constexpr const char* kSupervisorCopy = "HVL-ProductionUpdateSupervisor-0.4.8+46.exe";
  static constexpr int64_t kReadinessMicros = 10'000'000;
  static constexpr std::chrono::milliseconds kReadinessLook{50};

  // Exposed for tests and crash rows.
  void _validateRoot() const;
  void _verifyHelper() const;
  void _stageRuntimeHelper(const std::filesystem::path& copy, uint64_t size, const std::string& name,
                           const std::string& digest, const std::filesystem::path& source) const;
  static void _requireFile(const std::filesystem::path& file);
  void _requireToken(const std::filesystem::path& file) const;
  void _publish(const std::string& name);
  static bool _present(const std::filesystem::path& file);
  std::filesystem::path _record(const std::string& name) const;

 private:
  std::filesystem::path _root;
  HandoffSetup _setup;
  std::optional<std::string> _token;
  bool _launched = false;
  bool _released = false;
};

}  // namespace hvl
