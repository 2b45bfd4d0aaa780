#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"

namespace hvl {

// Which generation stands after an inspection or a recovery.
enum class SwapRecoveryResult { baseline, candidate };

// "R19RecoveryResult.baseline" or "R19RecoveryResult.candidate".
std::string_view recoveryResultText(SwapRecoveryResult result);
std::ostream& operator<<(std::ostream& out, SwapRecoveryResult result);

// Replaces the active library folder by a prepared candidate generation so that
// at every instant the folders alone tell which generation stands. Nothing is
// kept in memory between calls: every operation re-reads the transaction root
// and the library, re-derives the fingerprints and compares them with the
// journal. A state the decision table does not name is refused, never
// repaired, and nothing that exists is ever overwritten or deleted, save a
// record a crash left under its temporary name before it was renamed.
//
// Callers make a fresh object for every step, with the store suspended and its
// database closed. Every refusal is a StateError with a fixed sentence; file
// and JSON decoder errors pass through unchanged.
class GenerationSwap {
 public:
  static constexpr const char* fixtureMarkerName = "X21B9_PERSISTENT_ONLY.txt";
  static constexpr const char* fixtureMarkerValue = "HVL_X21B9_PERSISTENT_DISPOSABLE_ONLY_V1";
  static constexpr std::string_view markerName = "R19_DISPOSABLE_ONLY.txt";
  static constexpr std::string_view markerValue = "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1";
  static constexpr std::string_view journalFormat = "TVN_R19_SYNTHETIC_ATOMIC_SWAP_ONLY_V1";
  static constexpr std::string_view generationMarkerName = "X12_DISPOSABLE_ONLY.txt";
  static constexpr std::string_view generationMarkerValue = "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1";
  // Appended to journal.json or a flag while it is written, before its rename.
  static constexpr std::string_view writingSuffix = ".pending";

  // <admitted workspace>/StepR19_X17D_<last element of library>.
  static std::filesystem::path applicationTransactionRoot(const std::filesystem::path& library);
  // The parent under which generations of `dir` may be created.
  static std::filesystem::path fixtureParentFolder(const std::filesystem::path& dir, bool publicationOutbox = false);
  // <system root>/HVL/v0.4.8-build/Testing/PersistentTransactions
  static std::filesystem::path fixtureParent();
  // There is no Android workflow in this system: always false, touches nothing.
  static bool isAndroidWorkflowPath() { return false; }

  GenerationSwap(std::filesystem::path transactionRoot, std::filesystem::path library);

  const std::filesystem::path& transactionRoot() const { return _root; }
  const std::filesystem::path& library() const { return _library; }

  // Writes the journal, copies T/candidate to next, then writes prepared.flag.
  void prepare() const;
  // Moves the baseline to previous and next into the library, re-verifies all
  // three generations and writes committed.flag (the commit point).
  void activate() const;
  // Decides from the folders which generation stands; writes nothing.
  SwapRecoveryResult inspectReadOnly() const;
  // Leaves a committed swap alone, otherwise removes a record a crash left
  // unpublished and puts the baseline back into the library folder by renames.
  SwapRecoveryResult recoverDisposable() const;

  // The compact journal text written at preparation (members in their fixed order).
  static std::string journalText(const std::string& baselineSha256, const std::string& candidateSha256);

  // Paths inside the transaction root.
  std::filesystem::path _tx() const;
  std::filesystem::path _journal() const;
  std::filesystem::path _prepared() const;
  std::filesystem::path _committed() const;
  std::filesystem::path _next() const;
  std::filesystem::path _previous() const;
  std::filesystem::path _uncommitted() const;
  std::filesystem::path _candidate() const;

  // The swap fingerprint of a generation after every check of its layout,
  // markers, database and photographs.
  std::string _validateLibrary(const std::filesystem::path& generation) const;
  // What _validateLibrary's database check answers (the photograph names it
  // references) for a database file of exactly these bytes, checked in memory.
  static std::vector<std::string> checkedDatabaseBytes(std::string_view bytes);
  // The same for the database file, on a connection of its own.
  static std::vector<std::string> checkedDatabaseFile(const std::filesystem::path& database);
  // Streamed SHA-256 of a plain file that must not change while it is read.
  static std::string _digest(const std::filesystem::path& file);

 private:
  void _guard() const;
  Json _load() const;
  void _copyLibrary(const std::filesystem::path& source, const std::filesystem::path& destination) const;
  static std::filesystem::path _writing(const std::filesystem::path& file);
  void _removeUnpublished() const;
  static void _newFile(const std::filesystem::path& file, std::string_view text, std::string_view faultName);
  static void _expectFile(const std::filesystem::path& file);
  static void _expectDir(const std::filesystem::path& dir);

  std::filesystem::path _root;
  std::filesystem::path _library;
};

}  // namespace hvl
