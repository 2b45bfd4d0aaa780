/*
 * Checks library entries against fresh research and files the differences as reports, without
 * changing any entry. start writes a batch of five tasks and a progress record, and run takes
 * tasks from the front of the queue, researches each, compares the result field by field and saves
 * one report per entry. Queue, progress and reports are JSON files in one folder and are the only
 * state, so an interrupted run continues from the queue. The read functions differ in strictness:
 * queued and readProgress throw on bad content, while status, report and reports treat it as
 * absent.
 */
#include "app/research/library_audit.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "app/base/encoding.h"
#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/core/catalog.h"
#include "app/core/entry_types.h"
#include "app/core/type_error.h"
#include "app/net/http_client.h"
#include "app/platform/fs.h"
#include "app/platform/replace_file.h"
#include "app/research/photo_research.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

// An absent member reads as a shared null, so callers treat absent and null alike. The reference
// points into the object passed in, which must outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// Lenient on purpose of reading: anything but an array gives an empty list, and items that are not
// strings are dropped.
std::vector<std::string> stringsOf(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// An absent member fails too, since it reads as null. The message names record and key, as in
// "Audit report member 'latin' must be a string."
std::string requiredString(const Json& object, const char* key, const char* record) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw TypeError(std::string(record) + " member '" + key + "' must be a string.");
  return value.get<std::string>();
}

int64_t requiredInteger(const Json& object, const char* key, const char* record) {
  const Json& value = member(object, key);
  if (!value.is_number_integer()) throw TypeError(std::string(record) + " member '" + key + "' must be an integer.");
  return value.get<int64_t>();
}

// Only null takes the fallback; an empty string is kept, and numbers or booleans are turned into
// text.
std::string textOr(const Json& value, const char* fallback) {
  if (value.is_null()) return fallback;
  if (value.is_string()) return value.get<std::string>();
  return jsonValueText(value);
}

const Clock& clockOf(const Clock* clock) { return clock ? *clock : systemClock(); }

// The length of a white-space character at `i`, 0 for anything else: the
// ASCII ones and the Unicode spaces a user may paste from a web page.
size_t spaceAt(std::string_view s, size_t i) {
  // Plain char may be signed, so the byte is made unsigned before it is compared with values above
  // 0x7F.
  const auto c = static_cast<unsigned char>(s[i]);
  // The range from tab to carriage return covers the five ASCII control spaces: tab, line feed,
  // vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  // The two-byte UTF-8 forms of U+00A0, the no-break space, and U+0085, the next-line character.
  if (c == 0xC2 && (byte(1) == 0xA0 || byte(1) == 0x85)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
    return 3;                                                     // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  if (c == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

void writeJson(const fs::path& target, const Json& value, std::string_view faultName) {
  // The temporary file lies beside its target and ends in ".json.tmp", so a leftover one is not
  // picked up by reports, which asks for names ending in ".json".
  fs::path temporary = target;
  temporary += ".tmp";
  platform::replaceFile(target, temporary, jsonText(value), faultName);
}

std::optional<Json> readJsonFile(const fs::path& file, const char* what) {
  // No file is a normal answer and gives nullopt; a file with invalid JSON is an error that the
  // caller must handle.
  if (platform::isAbsent(file)) return std::nullopt;
  return parseJson(platform::readFile(file), std::string("Invalid ") + what + ".");
}

std::string joinedSlots(const std::vector<int>& slots) {
  std::string out;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(slots[i]);
  }
  return out;
}

LibraryAuditFinding findingFor(const std::string& stored, const std::string& researched) {
  // Fills the values and the kind only; the caller adds the row or the field key. A stored value
  // that is blank after trimming makes a missing value, anything else a possible conflict.
  LibraryAuditFinding finding;
  finding.original = text::trim(stored);
  finding.proposed = text::trim(researched);
  finding.kind = finding.original.empty() ? LibraryAuditFinding::kMissingValue : LibraryAuditFinding::kPossibleConflict;
  return finding;
}

// True when the researched value proposes a change of the stored one.
bool differs(const std::string& stored, const std::string& researched) {
  // Blank research never counts as a difference, so an audit cannot propose emptying a field.
  if (text::trim(researched).empty()) return false;
  return LibraryAudit::normalise(stored) != LibraryAudit::normalise(researched);
}

std::string fieldOf(const Plant& plant, const std::string& key) {
  // An absent field reads as empty text, the same as a blank one.
  const auto value = plant.fields.find(key);
  return value ? std::string(*value) : std::string();
}

}  // namespace

// ---- records ----

Json AuditTask::toJson() const {
  Json out = Json::object();
  out["slotNumber"] = slotNumber;
  out["plant"] = plant ? plant->toJson() : Json(nullptr);
  out["missingPhotos"] = missingPhotos;
  out["skipReason"] = skipReason;
  return out;
}

AuditTask AuditTask::fromJson(const Json& value) {
  if (!value.is_object()) throw TypeError("Audit task must be a JSON object.");
  AuditTask task;
  const Json& slot = member(value, "slotNumber");
  // The slot may be an integer, a fractional number or null. 7.9 is cut to 7, and null or an
  // absent member keeps the default.
  if (slot.is_number_integer()) {
    task.slotNumber = slot.get<int>();
  } else if (slot.is_number_float()) {
    const double number = slot.get<double>();
    // Converting a double outside the range of int is undefined in C++, so such values and
    // infinities are refused before the cast.
    if (!std::isfinite(number) || std::abs(number) > 2147483647.0) throw TypeError("Audit task slot is out of range.");
    task.slotNumber = static_cast<int>(std::trunc(number));
  } else if (!slot.is_null()) {
    throw TypeError("Audit task member 'slotNumber' must be a number.");
  }
  const Json& plant = member(value, "plant");
  // Anything but an object leaves the task without a plant, and run then counts it as done without
  // research.
  if (plant.is_object()) task.plant = Plant::fromJson(plant);
  task.missingPhotos = stringsOf(member(value, "missingPhotos"));
  const Json& reason = member(value, "skipReason");
  if (!reason.is_null()) task.skipReason = textOr(reason, "");
  return task;
}

// Findings from compare are identified by row, such as "7", and those from compareOther by their
// field key.
std::string LibraryAuditFinding::selectionKey() const { return fieldKey.empty() ? std::to_string(row) : fieldKey; }

Json LibraryAuditFinding::toJson() const {
  Json out = Json::object();
  out["row"] = row;
  out["original"] = original;
  out["proposed"] = proposed;
  out["kind"] = kind;
  out["fieldKey"] = fieldKey;
  out["label"] = label;
  return out;
}

LibraryAuditFinding LibraryAuditFinding::fromJson(const Json& value) {
  if (!value.is_object()) throw TypeError("Audit finding must be a JSON object.");
  LibraryAuditFinding finding;
  const int64_t row = requiredInteger(value, "row", "Audit finding");
  // Checked while still 64 bits wide, so a huge number cannot wrap into a valid row in the cast
  // below.
  if (row < 0 || row > Catalog::kFieldCount) throw TypeError("Audit finding row is out of range.");
  finding.row = static_cast<int>(row);
  finding.original = requiredString(value, "original", "Audit finding");
  finding.proposed = requiredString(value, "proposed", "Audit finding");
  finding.kind = requiredString(value, "kind", "Audit finding");
  // Null and absent keep the default here, but a value of another type still throws.
  if (!member(value, "fieldKey").is_null()) finding.fieldKey = requiredString(value, "fieldKey", "Audit finding");
  if (!member(value, "label").is_null()) finding.label = requiredString(value, "label", "Audit finding");
  return finding;
}

int LibraryAuditReport::additions() const {
  // Additions and conflicts are told apart by the kind text alone. A finding read from a file with
  // some other kind is counted in neither.
  return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const LibraryAuditFinding& f) {
    return f.kind == LibraryAuditFinding::kMissingValue;
  }));
}

int LibraryAuditReport::conflicts() const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const LibraryAuditFinding& f) {
    return f.kind == LibraryAuditFinding::kPossibleConflict;
  }));
}

Json LibraryAuditReport::toJson() const {
  Json out = Json::object();
  out["plantId"] = plantId;
  out["latin"] = latin;
  out["originalUpdatedAt"] = originalUpdatedAt;
  out["checkedAt"] = checkedAt;
  out["taxonStatus"] = taxonStatus;
  out["entryKind"] = entryKind;
  out["sources"] = sources;
  out["warnings"] = warnings;
  Json list = Json::array();
  for (const LibraryAuditFinding& finding : findings) list.push_back(finding.toJson());
  out["findings"] = std::move(list);
  out["photos"] = ResearchPhoto::toJsonList(photos);
  return out;
}

LibraryAuditReport LibraryAuditReport::fromJson(const Json& value) {
  if (!value.is_object()) throw TypeError("Audit report must be a JSON object.");
  LibraryAuditReport report;
  // These four members must be present with the right type. The ones after them fall back to
  // defaults, except that findings, when given, must be a list of valid findings.
  report.plantId = requiredString(value, "plantId", "Audit report");
  report.latin = requiredString(value, "latin", "Audit report");
  report.originalUpdatedAt = requiredInteger(value, "originalUpdatedAt", "Audit report");
  report.checkedAt = requiredInteger(value, "checkedAt", "Audit report");
  report.taxonStatus = textOr(member(value, "taxonStatus"), kUnconfirmed);
  report.entryKind = textOr(member(value, "entryKind"), "Plant");
  report.sources = stringsOf(member(value, "sources"));
  report.warnings = stringsOf(member(value, "warnings"));
  const Json& findings = member(value, "findings");
  if (!findings.is_null()) {
    if (!findings.is_array()) throw TypeError("Audit report member 'findings' must be a list.");
    for (const Json& item : findings) report.findings.push_back(LibraryAuditFinding::fromJson(item));
  }
  report.photos = ResearchPhoto::readList(member(value, "photos"));
  return report;
}

// ---- paths ----

fs::path LibraryAudit::reportDir(const fs::path& root) { return root / folderName; }
fs::path LibraryAudit::queueFile(const fs::path& root) { return reportDir(root) / queueName; }
fs::path LibraryAudit::progressFile(const fs::path& root) { return reportDir(root) / progressName; }

std::string LibraryAudit::reportFileName(const std::string& plantId) {
  // Encoding the id keeps characters such as slashes out of the file name. The padding is then
  // removed: the id "a1" encodes to "YTE=" and gives "YTE.json".
  std::string name = base64UrlEncode(plantId);
  name.erase(std::remove(name.begin(), name.end(), '='), name.end());
  return name + ".json";
}

fs::path LibraryAudit::reportFile(const fs::path& root, const std::string& plantId) {
  return reportDir(root) / reportFileName(plantId);
}

std::string LibraryAudit::couldNotStart(std::exception_ptr failure) {
  return std::string(kCouldNotStart) + describeFailure(failure);
}

// ---- comparison ----

std::string LibraryAudit::normalise(std::string_view value) {
  // Brings a value into the form used for comparing: trimmed, lower case, each run of white space
  // as one space, closing punctuation removed. "Full  Sun.;" becomes "full sun", so it equals
  // "full sun" and yields no finding.
  const std::string lowered = text::lower(text::trim(value));
  std::string out;
  out.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size();) {
    size_t width = spaceAt(lowered, i);
    if (!width) {
      // Bytes that do not start a white-space character are copied one at a time, which leaves
      // multi-byte letters intact.
      out += lowered[i++];
      continue;
    }
    while (i < lowered.size() && (width = spaceAt(lowered, i))) i += width;
    // The loop above has consumed the whole run, so one space stands for it, whatever mix of
    // spaces it held.
    out += ' ';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ';' || out.back() == ',')) out.pop_back();
  return out;
}

std::vector<LibraryAuditFinding> LibraryAudit::compare(const Plant& entry, const Plant& researched) {
  std::vector<LibraryAuditFinding> findings;
  // Text rows are stored under their decimal number, so row 7 is looked up as "7" in both records.
  // Findings come out in the order of textRows.
  for (int row : Catalog::textRows()) {
    if (row == 2) continue;  // the name is checked by the accepted-name warning only
    const std::string key = std::to_string(row);
    const std::string stored = fieldOf(entry, key);
    const std::string proposed = fieldOf(researched, key);
    if (!differs(stored, proposed)) continue;
    LibraryAuditFinding finding = findingFor(stored, proposed);
    finding.row = row;
    findings.push_back(std::move(finding));
  }
  return findings;
}

std::vector<LibraryAuditFinding> LibraryAudit::compareOther(const Plant& entry, const Plant& researched) {
  std::vector<LibraryAuditFinding> findings;
  // The kind of the stored entry decides which labels are compared, so fields that research
  // returned outside that list are not looked at.
  for (const std::string& label : EntryTypes::otherFields(EntryTypes::kind(entry))) {
    const std::string key = EntryTypes::otherKey(label);
    const std::string stored = fieldOf(entry, key);
    const std::string proposed = fieldOf(researched, key);
    if (!differs(stored, proposed)) continue;
    LibraryAuditFinding finding = findingFor(stored, proposed);
    // These fields have no catalogue row; the key identifies the finding and the label names it
    // for the reader.
    finding.fieldKey = key;
    finding.label = label;
    findings.push_back(std::move(finding));
  }
  return findings;
}

// ---- files ----

std::vector<AuditTask> LibraryAudit::queued(const fs::path& root) {
  // A missing file is an empty queue, but one malformed task makes the whole read throw, so tasks
  // are not dropped silently.
  std::optional<Json> value = readJsonFile(queueFile(root), "audit queue");
  if (!value) return {};
  if (!value->is_array()) throw FormatError("Audit queue must be a JSON list.");
  std::vector<AuditTask> tasks;
  for (const Json& item : *value) tasks.push_back(AuditTask::fromJson(item));
  return tasks;
}

std::optional<Json> LibraryAudit::readProgress(const fs::path& root) {
  std::optional<Json> value = readJsonFile(progressFile(root), "audit progress");
  // The file may hold valid JSON of the wrong shape, such as a list, which the member lookups in
  // run could not use.
  if (value && !value->is_object()) throw FormatError("Audit progress must be a JSON object.");
  return value;
}

Json LibraryAudit::status(const fs::path& root) {
  // Same record as readProgress, but for callers that must not fail: a missing or damaged file
  // gives an empty object.
  try {
    std::optional<Json> value = readProgress(root);
    if (value) return *value;
  } catch (...) {
    // Unreadable reads as no record.
  }
  return Json::object();
}

void LibraryAudit::_progress(const fs::path& root, int completed, const std::string& status, int total,
                             const std::string& failure, const Clock* clock) {
  // The record is rebuilt from scratch on every call, so the batch number has to be carried over
  // from the old one. Reading through status means a damaged record is replaced and does not stop
  // the run.
  const Json previous = LibraryAudit::status(root);
  Json out = Json::object();
  const Json& batch = member(previous, "batchNumber");
  if (batch.is_number_integer()) out["batchNumber"] = batch;
  out["status"] = status;
  out["total"] = total;
  out["completed"] = completed;
  out["latestFailure"] = failure;
  out["at"] = formatIso8601Local(clockOf(clock).now());
  writeJson(progressFile(root), out, "audit.progress");
}

void LibraryAudit::_saveReport(const fs::path& root, const LibraryAuditReport& report) {
  // Rename over the old report: a reader sees the old one or the new one.
  writeJson(reportFile(root, report.plantId), report.toJson(), "audit.report");
}

std::optional<LibraryAuditReport> LibraryAudit::report(const fs::path& root, const std::string& plantId) {
  // The caller gets nullopt both when there is no report and when it cannot be read, so the two
  // cases look the same.
  try {
    std::optional<Json> value = readJsonFile(reportFile(root, plantId), "audit report");
    if (!value) return std::nullopt;
    return LibraryAuditReport::fromJson(*value);
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<LibraryAuditReport> LibraryAudit::reports(const fs::path& root) {
  std::vector<LibraryAuditReport> out;
  const fs::path folder = reportDir(root);
  if (platform::kindOf(folder) != platform::EntryKind::directory) return out;
  std::error_code error;
  // Uses the error code form, so a failure while listing ends the loop and the reports read so far
  // are still returned.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // Queue and progress live in the same folder as the reports and have to be left out by name.
    if (!text::endsWith(path.string(), ".json") || name == queueName || name == progressName) continue;
    if (platform::kindOf(path) != platform::EntryKind::file) continue;
    try {
      out.push_back(LibraryAuditReport::fromJson(parseJson(platform::readFile(path))));
    } catch (...) {
      // An unreadable report is left out.
    }
  }
  // Newest check first; reports with the same time keep the order in which the folder listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const LibraryAuditReport& a, const LibraryAuditReport& b) { return a.checkedAt > b.checkedAt; });
  return out;
}

// ---- the run ----

void LibraryAudit::start(const fs::path& root, const std::vector<AuditTask>& tasks, int batch) {
  // A batch is five consecutive slots, and there are 54 batches, which gives slots 1 to 270.
  bool valid = batch >= 1 && batch <= 54 && tasks.size() == 5;
  if (valid) {
    std::vector<int> expected, given;
    // Batch 3 expects slots 11 to 15: 5 * 3 - 4 is 11 and 5 * 3 is 15.
    for (int slot = 5 * batch - 4; slot <= 5 * batch; ++slot) expected.push_back(slot);
    for (const AuditTask& task : tasks) given.push_back(task.slotNumber);
    // Comparing the joined text also checks the order, so 12,11,13,14,15 is refused for batch 3.
    valid = joinedSlots(expected) == joinedSlots(given);
  }
  if (!valid) throw ArgumentError(kBadBatch);
  const fs::path folder = reportDir(root);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw FileSystemError("Cannot create folder", folder.string(), error.value());
  // A queue with tasks left is not overwritten. A finished run leaves an empty list behind, which
  // allows the next batch.
  if (!queued(root).empty()) throw StateError(kQueueExists);

  Json progress = Json::object();
  progress["status"] = "queued";
  progress["total"] = static_cast<int>(tasks.size());
  progress["completed"] = 0;
  progress["latestFailure"] = "";
  progress["batchNumber"] = batch;
  Json queue = Json::array();
  for (const AuditTask& task : tasks) queue.push_back(task.toJson());
  // Progress first: a crash before the queue lands reads as no queue at all.
  writeJson(progressFile(root), progress, "audit.progress");
  writeJson(queueFile(root), queue, "audit.queue");
}

namespace {

// Both texts are compared with the reported taxon status character by character, so a change of
// wording here turns confirmed matches into warnings.
constexpr const char* kPlantMatch = "NC State research reported a match (verify sources)";
constexpr const char* kOtherMatch = "Extension research reported a match — review evidence";

// Researches one entry and fills everything in the report except findings, photos and checkedAt,
// which run adds. The raw research is handed back through the last parameter because run needs it
// for the comparison.
LibraryAuditReport researchSlot(const std::string& apiKey, const std::string& deviceId, const std::string& model,
                                const Plant& entry, const LibraryAuditOptions& options, Plant& researched) {
  const std::string kind = EntryTypes::kind(entry);
  const bool plant = EntryTypes::isPlant(entry);
  researched =
      plant ? NewPlantResearch::research(apiKey, deviceId, entry.latin, model, entry.id, {}, options.endpoint)
            : NewPlantResearch::researchOther(apiKey, deviceId, kind, model, entry.latin, entry.id, options.endpoint);

  LibraryAuditReport report;
  report.plantId = entry.id;
  report.latin = entry.latin;
  report.originalUpdatedAt = entry.updated_at;
  report.entryKind = kind;
  try {
    // The sources arrive as JSON text inside a field. Text that is not valid JSON counts as no
    // sources and leads to the warning below, while other errors go up to the caller.
    report.sources = stringsOf(parseJson(fieldOf(researched, "_research_sources")));
  } catch (const FormatError&) {
    report.sources.clear();
  }
  if (report.sources.empty())
    report.warnings.push_back("No research source URLs were returned; independently check all proposals.");
  const std::string nameStatus = text::trim(fieldOf(researched, "_name_status"));
  if (!nameStatus.empty()) report.warnings.push_back("Taxonomic name status reported: " + nameStatus);
  const std::string accepted = text::trim(fieldOf(researched, "_accepted_name"));
  // Compared in normalised form, so a difference only in case or spacing raises no warning.
  if (!accepted.empty() && LibraryAudit::normalise(accepted) != LibraryAudit::normalise(entry.latin))
    report.warnings.push_back("POTENTIAL NAME CONFLICT — current: " + entry.latin +
                              "; source-reported accepted name: " + accepted +
                              ". This is a suggestion only; no scientific name will be changed automatically.");
  const auto taxon = researched.fields.find("_taxon_verification");
  // Without a verification field the status is unconfirmed, which differs from both match texts
  // and so adds a warning.
  report.taxonStatus = taxon ? std::string(*taxon) : LibraryAuditReport::kUnconfirmed;
  if (plant && report.taxonStatus != kPlantMatch)
    report.warnings.push_back("Research did not report a confirmed NC State taxon match.");
  if (!plant && report.taxonStatus != kOtherMatch)
    report.warnings.push_back("This disease/insect/weed identification was not confirmed.");
  return report;
}

}  // namespace

void LibraryAudit::run(const std::string& apiKey, const std::string& deviceId, const std::string& model,
                       const Progress& onProgress, const fs::path& root, const LibraryAuditOptions& options) {
  auto report = [&onProgress](int percent, const std::string& stage) {
    if (onProgress) onProgress(percent, stage);
  };
  std::vector<AuditTask> queue = queued(root);
  // With nothing queued the progress record is left untouched.
  if (queue.empty()) return;
  const int left = static_cast<int>(queue.size());
  int completed = 0;
  int total = left;
  if (std::optional<Json> progress = readProgress(root)) {
    const Json& done = member(*progress, "completed");
    if (!done.is_null()) {
      if (!done.is_number_integer()) throw FormatError("Audit progress 'completed' must be an integer.");
      completed = done.get<int>();
    }
    total = completed + left;
    // The queue is rewritten before the record, so after a crash between the
    // two the record lags; the batch's own total still counts every slot.
    const Json& recorded = member(*progress, "total");
    // With a recorded total of 5 and 3 tasks left, completed becomes 2, even if the record still
    // says 1. A total smaller than the queue cannot be right and is passed over in favour of
    // completed plus left.
    if (recorded.is_number_integer() && recorded.get<int>() >= left) {
      total = recorded.get<int>();
      completed = total - left;
    }
  }
  std::string latestFailure;
  _progress(root, completed, "running", total, latestFailure, options.clock);

  while (!queue.empty()) {
    // A copy, because the front element is erased from the queue before the loop ends.
    const AuditTask task = queue.front();
    const std::string stage =
        task.plant ? "NC CPP #" + std::to_string(task.slotNumber) + " — " + task.plant->latin : task.skipReason;
    // Reported before the work on this task starts: with 2 of 5 done this gives 40 percent.
    report(completed * 100 / total, stage);

    // A task without a plant or with a skip reason gets no research and no report, but it still
    // leaves the queue and counts as completed.
    if (task.plant && task.skipReason.empty()) {
      const Plant& entry = *task.plant;
      LibraryAuditReport result;
      try {
        Plant researched;
        result = researchSlot(apiKey, deviceId, model, entry, options, researched);
        if (!task.missingPhotos.empty()) {
          // Photographs have their own handler so that a failed search costs one warning and the
          // text findings are kept.
          try {
            PhotoCollectOptions photoOptions;
            photoOptions.categories = task.missingPhotos;
            photoOptions.entryKind = result.entryKind;
            photoOptions.clock = options.clock;
            PhotoResearchResult found =
                PhotoResearch::collect(entry.latin, result.sources, reportDir(root), photoOptions);
            result.photos = std::move(found.photos);
            for (std::string& warning : found.warnings) result.warnings.push_back(std::move(warning));
          } catch (...) {
            // During shutdown the error comes from the interruption, so it must not be recorded as
            // a photo problem.
            if (net::HttpClient::exiting()) throw;
            result.warnings.push_back("Photo search error: " + describeFailure(std::current_exception()));
          }
        }
        result.warnings.push_back(
            "Photography rights must be reviewed before redistribution. An unknown license is not permission.");
        // The same test of the entry chooses both the research call and the comparison, so the
        // fields looked up fit the kind of research done.
        result.findings = EntryTypes::isPlant(entry) ? compare(entry, researched) : compareOther(entry, researched);
        result.checkedAt = clockOf(options.clock).now();
        // Last look before saving: if the program is exiting, the result is dropped and the entry
        // stays queued for the next run.
        net::HttpClient::throwIfExiting();
        _saveReport(root, result);
      } catch (...) {
        // Cut off by the exit: the queue keeps this entry, as after a crash.
        if (net::HttpClient::exiting()) throw;
        const std::string text = describeFailure(std::current_exception());
        // Kept across later successes, so the final record still names the most recent entry that
        // failed.
        latestFailure = entry.latin + ": " + text;
        // A failure also produces a report, under the same file name as a success, so it replaces
        // any earlier report of this entry. The run then goes on with the next task.
        LibraryAuditReport failed;
        failed.plantId = entry.id;
        failed.latin = entry.latin;
        failed.originalUpdatedAt = entry.updated_at;
        failed.checkedAt = clockOf(options.clock).now();
        failed.taxonStatus = LibraryAuditReport::kResearchFailed;
        failed.entryKind = EntryTypes::kind(entry);
        failed.warnings.push_back("Research failed: " + text + ". Requeue this plant to retry.");
        _saveReport(root, failed);
      }
    }

    // The report is already on disk when the task leaves the queue. A crash between the two
    // repeats the research and overwrites the same report, so the entry is not lost.
    queue.erase(queue.begin());
    Json rest = Json::array();
    for (const AuditTask& left : queue) rest.push_back(left.toJson());
    writeJson(queueFile(root), rest, "audit.queue");
    ++completed;
    // Written after the queue, so the record can lag behind by one task; the start of run corrects
    // that from the queue length.
    _progress(root, completed, queue.empty() ? "completed" : "running", total, latestFailure, options.clock);
    report(completed * 100 / total,
           "Library verification: " + std::to_string(completed) + " / " + std::to_string(total) + " plants processed");
  }
}

}  // namespace hvl
