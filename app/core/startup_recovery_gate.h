#pragma once

#include <filesystem>
#include <string>

namespace hvl {

enum class StartupRecoveryState { clear, recoveryRequired };

struct StartupRecoveryDecision {
  StartupRecoveryState state = StartupRecoveryState::clear;
  std::string message;
  // The folder concerned; kept for diagnostics, never shown.
  std::filesystem::path folder;

  // "No pending synchronization transaction detected."
  static const StartupRecoveryDecision& clear();
  static StartupRecoveryDecision blocked(std::filesystem::path folder, std::string message);
  bool isClear() const { return state == StartupRecoveryState::clear; }
};

struct StartupJournalAuditResult {
  std::string summary;
};

// Reads the evidence an interrupted synchronization transaction left in the
// library folder to word the refusal. It only reads and never throws.
class StartupRecoveryJournalAudit {
 public:
  static constexpr const char* kSuccess =
      "Five Step57 disposable journal states checked against their declared manifests. No active library recovery "
      "is authorized.";
  static StartupJournalAuditResult inspect(const std::filesystem::path& folder);
};

// Whether a library folder may be opened: while recovery evidence exists, it
// may not, whatever the evidence holds. Keeps no state; never throws.
class StartupRecoveryGate {
 public:
  static constexpr const char* kEvidenceFolder = "NAS_Phase4E2_Transactions";
  static StartupRecoveryDecision inspectDirectory(const std::filesystem::path& libraryRoot);
};

}  // namespace hvl
