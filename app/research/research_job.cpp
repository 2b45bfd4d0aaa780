/*
 * Turns a Latin name into a reviewable plant draft on disk and manages the files that record how a
 * job ended. Data flows from text research through trait inference and photograph collection into
 * one ResearchDraft, which is serialized to JSON and later parsed back for review. All state
 * between calls lives in the root folder, apart from a process-wide count of running jobs. A
 * caller marks the start with recordStart before run; run itself records no failure text, so the
 * caller stores that when run throws.
 */
#include "app/research/research_job.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include "app/base/errors.h"
#include "app/core/trait_inference.h"
#include "app/core/type_error.h"
#include "app/net/http_client.h"
#include "app/platform/fs.h"
#include "app/platform/replace_file.h"
#include "app/research/photo_research.h"
#include "app/research/research.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

// Removes a file that may be absent; any other failure propagates.
void removeIfPresent(const fs::path& file) {
  // The error_code overload keeps the standard library from throwing its own exception type, so
  // callers see FileSystemError with the path.
  std::error_code error;
  fs::remove(file, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw FileSystemError("Cannot delete file", file.string(), error.value());
}

// Returns a reference into `object`, which must outlive it, or to the static null. A missing key
// and an explicit null therefore look the same to callers.
const Json& member(const Json& object, const char* key) {
  static const Json absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// Missing or null gives an empty string; any other non-string throws instead of being converted.
std::string textMember(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_null()) return {};
  if (!value.is_string()) throw TypeError(std::string("Research draft member '") + key + "' must be a string.");
  return value.get<std::string>();
}

std::atomic<int> runningCount{0};

// Counts a job for as long as the object lives, so a job that throws is also counted out. It only
// counts and does not stop a second job from starting.
struct Running {
  Running() { ++runningCount; }
  ~Running() { --runningCount; }
};

}  // namespace

Json ResearchDraft::toJson() const {
  Json out = Json::object();
  out["plant"] = plant.toJson();
  out["warnings"] = warnings;
  out["temporaryPhotos"] = temporaryPhotos.string();
  out["photos"] = ResearchPhoto::toJsonList(photos);
  return out;
}

fs::path ResearchJobs::draftFile(const fs::path& root) { return root / draftName; }
fs::path ResearchJobs::failureFile(const fs::path& root) { return root / failureName; }

// An absent field, invalid JSON or a value that is not an array all give an empty list, because
// sources only help the photograph search. Unsuitable items are skipped one by one: a list of an
// https string, an http string and the number 5 yields one source.
std::vector<std::string> ResearchJobs::researchSourcesOf(const Plant& entry) {
  std::vector<std::string> sources;
  const auto value = entry.fields.find("_research_sources");
  if (!value) return sources;
  Json list;
  try {
    list = parseJson(*value);
  } catch (const FormatError&) {
    return sources;
  }
  if (!list.is_array()) return sources;
  for (const Json& item : list)
    if (item.is_string() && item.get<std::string>().starts_with("https://")) sources.push_back(item.get<std::string>());
  return sources;
}

std::string ResearchJobs::draftText(const ResearchDraft& draft) { return jsonText(draft.toJson()); }

ResearchDraft ResearchJobs::parseDraft(const std::string& text, const fs::path& root) {
  Json value = parseJson(text, "Invalid research draft.");
  if (!value.is_object()) throw FormatError("Research draft must be a JSON object.");
  ResearchDraft draft;
  // One malformed photograph entry throws and fails the whole draft, while an entry whose file is
  // gone is just left out.
  draft.photos = ResearchPhoto::readList(member(value, "photos"));
  const Json& plant = member(value, "plant");
  if (!plant.is_object()) throw TypeError("Research draft member 'plant' must be an object.");
  draft.plant = Plant::fromJson(plant);
  draft.warnings = textMember(value, "warnings");
  const Json& folder = member(value, "temporaryPhotos");
  // A draft without a folder member falls back to `root`, which is not a photo folder; discard has
  // to keep its folder checks for this case.
  draft.temporaryPhotos = folder.is_null() ? root : fs::path(textMember(value, "temporaryPhotos"));
  return draft;
}

std::optional<ResearchDraft> ResearchJobs::load(const fs::path& root) {
  const fs::path file = draftFile(root);
  if (platform::isAbsent(file)) return std::nullopt;
  return parseDraft(platform::readFile(file), root);
}

void ResearchJobs::discard(const fs::path& root) {
  std::optional<ResearchDraft> draft;
  try {
    draft = load(root);
  } catch (...) {
    // Unreadable: its folder is unknown and stays, the file itself goes.
  }
  // The folder goes before the draft file. If deleting it fails, the draft file still names it and
  // discard can be tried again.
  if (draft) {
    const fs::path folder = draft->temporaryPhotos;
    // Only a plain folder of our own: never the root, never outside it, never
    // through a link.
    if (platform::kindOf(folder) == platform::EntryKind::directory && platform::isWithin(root, folder) &&
        platform::resolvesToItself(folder)) {
      std::error_code error;
      fs::remove_all(folder, error);
      if (error) throw FileSystemError("Cannot delete folder", folder.string(), error.value());
    }
  }
  removeIfPresent(draftFile(root));
  removeIfPresent(failureFile(root));
  // Flushes the removals to disk; skipped when `root` itself does not exist.
  if (platform::kindOf(root) == platform::EntryKind::directory) platform::flushDirectory(root);
}

// A started job still in progress reads the same here as an interrupted one; runningJobs tells
// whether one is active in this process.
std::optional<std::string> ResearchJobs::readFailure(const fs::path& root) {
  const fs::path file = failureFile(root);
  if (platform::isAbsent(file)) return std::nullopt;
  return platform::readFile(file);
}

void ResearchJobs::writeFailure(const fs::path& root, const std::string& text) {
  platform::replaceFile(failureFile(root), root / failureTemporaryName, text, "research.failure");
}

void ResearchJobs::writeDraft(const fs::path& root, const ResearchDraft& draft) {
  platform::replaceFile(draftFile(root), root / draftTemporaryName, draftText(draft), "research.draft");
  // Comes after the replacement: a crash between the two steps leaves both files, whereas the
  // opposite order could leave neither.
  removeFailure(root);
}

void ResearchJobs::removeFailure(const fs::path& root) { removeIfPresent(failureFile(root)); }

void ResearchJobs::recordStart(const fs::path& root) { writeFailure(root, interruptedText); }

bool ResearchJobs::endedByExit() { return net::HttpClient::exiting(); }

int ResearchJobs::runningJobs() { return runningCount.load(); }

// Must not run during a job: its photo folder is named by no draft until writeDraft, so it would
// count as orphaned.
void ResearchJobs::removeOrphanedPhotos(const fs::path& root) {
  if (platform::kindOf(root) != platform::EntryKind::directory) return;
  // Stays empty without a draft file, and then every matching folder is removed.
  std::optional<fs::path> kept;
  if (!platform::isAbsent(draftFile(root))) {
    try {
      std::optional<ResearchDraft> draft = load(root);
      if (draft) kept = draft->temporaryPhotos;
    } catch (...) {
      return;
    }
  }
  bool removed = false;
  for (const std::string& name : platform::listNames(root)) {
    if (!name.starts_with("ai-images-")) continue;
    const fs::path folder = root / name;
    if (kept && platform::samePath(*kept, folder)) continue;
    // A plain folder only; remove_all removes links inside without following them.
    if (platform::kindOf(folder) != platform::EntryKind::directory) continue;
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) throw FileSystemError("Cannot delete folder", folder.string(), error.value());
    removed = true;
  }
  if (removed) platform::flushDirectory(root);
}

ResearchDraft ResearchJobs::run(const std::string& apiKey, const std::string& deviceId, const std::string& entryId,
                                const std::string& latin, const std::string& model, const Progress& progress,
                                const fs::path& root, const ResearchJobOptions& jobOptions) {
  // Held until run returns or throws.
  const Running running;
  auto report = [&progress](int percent, const std::string& stage) {
    if (progress) progress(percent, stage);
  };
  report(3, "Checking NC State Extension Plant Toolbox");
  ResearchDraft draft;
  draft.plant = NewPlantResearch::research(apiKey, deviceId, latin, model, entryId, ResearchProgress(report),
                                           jobOptions.endpoint);
  draft.plant.traits = inferTraits(draft.plant.fields, draft.plant.traits);

  report(80, "Collecting botanical photographs");
  try {
    PhotoCollectOptions options;
    options.clock = jobOptions.photoClock;
    options.onProgress = [&report](int done, int total) {
      // Avoids a division by zero when there is nothing to check.
      if (total <= 0) return;
      // Maps the search onto 80 to 98: 5 of 12 gives 80 + 90 / 12 = 87 in whole numbers, and 12 of
      // 12 gives 98, just below the next stage.
      report(80 + done * 18 / total,
             "Photographs: " + std::to_string(done) + " of " + std::to_string(total) + " checked");
    };
    PhotoResearchResult found = PhotoResearch::collect(latin, researchSourcesOf(draft.plant), root, options);
    for (const ResearchPhoto& photo : found.photos) {
      // A found photograph replaces the entry's credit for its category with an origin mark. For a
      // category "leaf", `_photo_credit_leaf` goes and `_photo_origin_leaf` becomes "ai".
      draft.plant.fields.erase("_photo_credit_" + photo.category);
      draft.plant.fields.set("_photo_origin_" + photo.category, "ai");
    }
    std::string warnings;
    for (const std::string& warning : found.warnings) {
      if (!warnings.empty()) warnings += '\n';
      warnings += warning;
    }
    draft.photos = std::move(found.photos);
    draft.warnings = std::move(warnings);
    draft.temporaryPhotos = found.folder;
  } catch (...) {
    // An exit cut the search off: no draft at all, as after a crash.
    if (endedByExit()) throw;
    // The researched plant is kept without photographs. The substitute folder name lacks the
    // "ai-images-" prefix, so removeOrphanedPhotos can still clear whatever the failed search
    // left.
    draft.photos.clear();
    draft.warnings =
        "Photograph collection failed: " + describeFailure(std::current_exception()) + ". Add photos manually.";
    draft.temporaryPhotos = root / unusedPhotosName;
  }

  // An exit may also begin after the search returned normally; throwing here keeps the draft from
  // being written.
  net::HttpClient::throwIfExiting();
  report(99, "Preparing draft for review");
  writeDraft(root, draft);
  report(100, "New plant entry ready for review!");
  return draft;
}

}  // namespace hvl
