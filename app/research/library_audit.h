#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/core/plant.h"
#include "app/research/research.h"
#include "app/research/research_photo.h"

namespace hvl {

// One queued slot of a verification batch.
struct AuditTask {
  int slotNumber = -1;
  std::optional<Plant> plant;              // the linked entry as it was when queued
  std::vector<std::string> missingPhotos;  // category keys, in the kind's order
  std::string skipReason;                  // empty: research this slot

  // Keys in order: slotNumber, plant (object or null), missingPhotos, skipReason.
  Json toJson() const;
  // Lenient: a non-integer number is truncated, an absent slot number is -1,
  // `plant` is read only when it is an object, non-string photo keys are
  // dropped. TypeError when `value` is not an object or the plant is malformed.
  static AuditTask fromJson(const Json& value);
};

// One proposed change of one field.
struct LibraryAuditFinding {
  static constexpr const char* kMissingValue = "missing_value";
  static constexpr const char* kPossibleConflict = "possible_conflict";

  int row = 0;           // catalog field number for plants; 0 for other kinds
  std::string original;  // trimmed
  std::string proposed;  // trimmed
  std::string kind;      // kMissingValue or kPossibleConflict
  std::string fieldKey;  // "_other_..." for other kinds, else empty
  std::string label;     // the field's label for other kinds, else empty

  // fieldKey when set, else the row in decimal; names a chosen finding.
  std::string selectionKey() const;

  // Keys in order: row, original, proposed, kind, fieldKey, label.
  Json toJson() const;
  // TypeError unless row is an integer and original, proposed and kind are
  // strings; an absent fieldKey or label is empty.
  static LibraryAuditFinding fromJson(const Json& value);

  bool operator==(const LibraryAuditFinding&) const = default;
};

// The verification report of one entry.
struct LibraryAuditReport {
  static constexpr const char* kResearchFailed = "Research failed";
  static constexpr const char* kUnconfirmed = "Unconfirmed";

  std::string plantId;
  std::string latin;
  int64_t originalUpdatedAt = 0;  // updated_at of the queued copy
  int64_t checkedAt = 0;          // microseconds since the epoch
  std::string taxonStatus = kUnconfirmed;
  std::string entryKind = "Plant";
  std::vector<std::string> sources;
  std::vector<std::string> warnings;
  std::vector<LibraryAuditFinding> findings;
  std::vector<ResearchPhoto> photos;  // at most one per missing category

  int additions() const;
  int conflicts() const;

  // Keys in order: plantId, latin, originalUpdatedAt, checkedAt, taxonStatus,
  // entryKind, sources, warnings, findings, photos.
  Json toJson() const;
  // TypeError for any violation of the report's shape; photos whose files no
  // longer exist are dropped.
  static LibraryAuditReport fromJson(const Json& value);
};

// Where a run's calls go and which clock stamps it; the defaults are the
// edition's hosts and the system clock.
struct LibraryAuditOptions {
  ResearchEndpoint endpoint;
  const Clock* clock = nullptr;  // checkedAt, progress times, photo folders
};

// The verification of one five-slot batch and its report store. `root` is
// the library annex (the folder beside the library that holds research and
// audit files), never the library folder itself. Synchronous: callers run it
// off the UI thread, one run at a time.
class LibraryAudit {
 public:
  static constexpr const char* folderName = "library_audits";
  static constexpr const char* queueName = "pending_queue.json";
  static constexpr const char* progressName = "progress.json";

  static constexpr const char* kBadBatch = "Verification must include exactly five consecutive NC CPP slots.";
  static constexpr const char* kQueueExists = "An audit queue already exists. Resume the pending audit first.";
  // The prefix of the notice for a batch that cannot be prepared or started.
  static constexpr const char* kCouldNotStart = "Audit could not start: ";

  using Progress = std::function<void(int percent, const std::string& stage)>;

  // Writes a new queue of the five tasks of `batch` (1..54) and its progress
  // record, progress first, so a crash between the two reads as no queue.
  // ArgumentError kBadBatch; StateError kQueueExists while a queue is pending.
  static void start(const std::filesystem::path& root, const std::vector<AuditTask>& tasks, int batch);

  // Processes the queue; a slot's failure becomes a "Research failed" report,
  // any file failure propagates with the queue and progress as last written.
  static void run(const std::string& apiKey, const std::string& deviceId, const std::string& model,
                  const Progress& onProgress, const std::filesystem::path& root,
                  const LibraryAuditOptions& options = {});

  // The pending tasks, empty without a queue file. An unreadable queue fails.
  static std::vector<AuditTask> queued(const std::filesystem::path& root);
  // The progress record; an empty object when absent or unreadable.
  static Json status(const std::filesystem::path& root);
  // The progress record, none when absent; an unreadable one fails
  // (FormatError) so the caller can say why a run cannot start.
  static std::optional<Json> readProgress(const std::filesystem::path& root);

  // Every readable report, newest checkedAt first.
  static std::vector<LibraryAuditReport> reports(const std::filesystem::path& root);
  // The entry's report, none when missing or unreadable.
  static std::optional<LibraryAuditReport> report(const std::filesystem::path& root, const std::string& plantId);

  // Findings for a plant entry (catalog text rows except the Latin name) and
  // for the other kinds (their own field list).
  static std::vector<LibraryAuditFinding> compare(const Plant& entry, const Plant& researched);
  static std::vector<LibraryAuditFinding> compareOther(const Plant& entry, const Plant& researched);
  // Trimmed, lower-case, white space runs as one space, no final run of
  // ".", ";" and ",".
  static std::string normalise(std::string_view value);

  static std::filesystem::path reportDir(const std::filesystem::path& root);
  static std::filesystem::path queueFile(const std::filesystem::path& root);
  static std::filesystem::path progressFile(const std::filesystem::path& root);
  static std::filesystem::path reportFile(const std::filesystem::path& root, const std::string& plantId);
  // The id as UTF-8 in URL-safe Base64 without "=", then ".json".
  static std::string reportFileName(const std::string& plantId);

  static void _saveReport(const std::filesystem::path& root, const LibraryAuditReport& report);
  static void _progress(const std::filesystem::path& root, int completed, const std::string& status, int total,
                        const std::string& failure = {}, const Clock* clock = nullptr);

  // "Audit could not start: " + the failure's text.
  static std::string couldNotStart(std::exception_ptr failure);
};

}  // namespace hvl
