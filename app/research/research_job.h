#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/json.h"
#include "app/base/time.h"
#include "app/core/plant.h"
#include "app/research/research.h"
#include "app/research/research_photo.h"

namespace hvl {

// A researched entry waiting for review, as its draft file holds it.
struct ResearchDraft {
  Plant plant;                            // not yet in the library
  std::vector<ResearchPhoto> photos;      // at most one per category
  std::string warnings;                   // line-feed separated; may be empty
  std::filesystem::path temporaryPhotos;  // the photo folder of this draft

  // Keys in order: plant, warnings, temporaryPhotos, photos.
  Json toJson() const;
};

// Where a job's calls go and which clock names its photo folder; the
// defaults are the edition's hosts and the system clock (tests move both).
struct ResearchJobOptions {
  ResearchEndpoint endpoint;
  const Clock* photoClock = nullptr;
};

// A new-plant research job and the files that carry its outcome across
// restarts. `root` is the folder that holds those files, the library annex
// (never the library folder itself). Synchronous: callers run it off the UI
// thread, one job at a time (two would share the temporary draft file).
class ResearchJobs {
 public:
  static constexpr const char* draftName = "pending_ai_review.json";
  static constexpr const char* draftTemporaryName = "pending_ai_review.json.tmp";
  static constexpr const char* failureName = "pending_ai_failure.txt";
  static constexpr const char* failureTemporaryName = "pending_ai_failure.txt.tmp";
  static constexpr const char* unusedPhotosName = "unused-ai-images";
  // The failure a job leaves when it never ended: written as it starts,
  // replaced by its real outcome.
  static constexpr const char* interruptedText = "AI research was interrupted; nothing was saved.";

  // A whole percent (0..100) and a stage text; called on the job's thread.
  using Progress = std::function<void(int percent, const std::string& stage)>;

  // Researches `latin`, fills the traits its text implies, looks for
  // photographs (a failure there only becomes the draft's warnings) and
  // replaces the draft file. A research failure propagates before anything
  // is written. Removes the failure file after the draft is in place.
  static ResearchDraft run(const std::string& apiKey, const std::string& deviceId, const std::string& entryId,
                           const std::string& latin, const std::string& model, const Progress& progress,
                           const std::filesystem::path& root, const ResearchJobOptions& options = {});

  // The draft, or none without a draft file. A file that is not a JSON object
  // of the draft's shape fails (FormatError, TypeError); photographs whose
  // files have gone are dropped.
  static std::optional<ResearchDraft> load(const std::filesystem::path& root);
  // Removes the draft's photo folder (only one strictly inside `root`), the
  // draft file and the failure file. An unreadable draft file is removed too,
  // without its folder, so a torn draft can never block research.
  static void discard(const std::filesystem::path& root);

  static std::filesystem::path draftFile(const std::filesystem::path& root);
  static std::filesystem::path failureFile(const std::filesystem::path& root);

  // The text of the last failed job, or none without a failure file.
  static std::optional<std::string> readFailure(const std::filesystem::path& root);
  // Records a failed job's text, replacing an earlier one, flushed to disk.
  static void writeFailure(const std::filesystem::path& root, const std::string& text);
  // Removes the failure file when there is one.
  static void removeFailure(const std::filesystem::path& root);

  // Marks a job as started: the failure file holds `interruptedText` until
  // the job's outcome replaces it, so a crash or an exit says so later.
  static void recordStart(const std::filesystem::path& root);
  // True once the process is ending: a job cut off then records nothing, so
  // it reads as interrupted at the next start.
  static bool endedByExit();
  // Jobs running in this process now (any screen's).
  static int runningJobs();
  // Removes the "ai-images-" folders directly in `root` that no draft names
  // (what an interrupted job left). Keeps everything when the draft file
  // exists but cannot be read.
  static void removeOrphanedPhotos(const std::filesystem::path& root);

  // The https addresses of the entry's `_research_sources` list, in order.
  static std::vector<std::string> researchSourcesOf(const Plant& entry);

  // Replaces the draft file in one step (temporary file, flush, rename over
  // the old one, folder flush), then removes the failure file.
  static void writeDraft(const std::filesystem::path& root, const ResearchDraft& draft);

  // The draft as written, and read back (no check of the photo files).
  static std::string draftText(const ResearchDraft& draft);
  static ResearchDraft parseDraft(const std::string& text, const std::filesystem::path& root);
};

}  // namespace hvl
