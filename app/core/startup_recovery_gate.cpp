/*
 * Decides whether a library folder may be opened, by looking for the evidence folder of an
 * interrupted synchronization transaction. inspectDirectory answers clear or blocked; when
 * evidence is present it calls the journal audit, whose outcome changes only the wording of the
 * refusal. The audit checks a fixed layout, a manifest and one journal per scenario, then hashes
 * the files really present and compares them with both. A failed check throws through need and
 * ends as text in inspect.
 */
#include "app/core/startup_recovery_gate.h"

#include <algorithm>
#include <set>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fs.h"

namespace hvl {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::kindOf;

const StartupRecoveryDecision& StartupRecoveryDecision::clear() {
  // One shared object for the whole run, so the reference returned stays valid; inspectDirectory
  // hands out copies.
  static const StartupRecoveryDecision decision{
      StartupRecoveryState::clear, "No pending synchronization transaction detected.", {}};
  return decision;
}

StartupRecoveryDecision StartupRecoveryDecision::blocked(fs::path folder, std::string message) {
  // Follows the member order state, message, folder, which differs from the order of the
  // parameters.
  return {StartupRecoveryState::recoveryRequired, std::move(message), std::move(folder)};
}

namespace {

constexpr const char* kMarkerName = "STEP57_DISPOSABLE_ONLY.txt";
constexpr const char* kMarkerValue = "TVN_V046_STEP57_DISPOSABLE_V1";
constexpr const char* kManifestName = "source-manifest.json";
constexpr const char* kResultsName = "step57-recovery-results.json";
constexpr const char* kDatabase = "plants.sqlite";
// These are also the folder names under the evidence folder, and the manifest has to list them in
// this very order.
const std::vector<std::string> kScenarios = {"before_promotion", "partial_media", "database_only", "media_only",
                                             "committed"};

struct FileRecord {
  std::string path;
  int64_t bytes;
  std::string sha256;
  bool operator==(const FileRecord&) const = default;
};
using Records = std::vector<FileRecord>;

void requireFolder(const fs::path& dir) {
  need(kindOf(dir) == EntryKind::directory, "Directory missing, linked, or invalid: " + dir.string());
}

void requireFile(const fs::path& file) {
  need(kindOf(file) == EntryKind::file, "File missing, linked, or invalid: " + file.string());
}

Json readObject(const fs::path& file) {
  requireFile(file);
  Json value = parseJson(platform::readFile(file, 64u << 20), "Invalid JSON in " + file.filename().string());
  need(value.is_object(), "Invalid JSON object");
  return value;
}

// Accepts plants.sqlite or one plain name directly under photos/, whose 7 characters substr skips.
// For example, photos/a.jpg passes, while photos/a/b.jpg, photos/.. and photos/ alone do not.
bool safeRelativePath(const std::string& path) {
  if (path == kDatabase) return true;
  if (!text::startsWith(path, "photos/")) return false;
  const std::string name = path.substr(7);
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == ':' || c == '\0') return false;
  return true;
}

bool lowerHexDigest(const std::string& s) {
  // Digests are compared as text, so a single spelling is admitted: 64 characters, lowercase.
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Records readRecords(const Json& value, const std::string& name) {
  need(value.is_array(), "Invalid records array: " + name);
  Records records;
  std::set<std::string> seen;
  for (const Json& element : value) {
    need(element.is_object(), "Malformed record in " + name);
    auto path = element.find("path");
    auto bytes = element.find("bytes");
    auto sha = element.find("sha256");
    // Each test guards the one after it: a member is found before it is dereferenced, and its type
    // is known before get. A missing field therefore ends in the refusal below, not in a JSON
    // exception.
    const bool valid = path != element.end() && path->is_string() && safeRelativePath(path->get<std::string>()) &&
                       bytes != element.end() && bytes->is_number_integer() &&
                       (bytes->is_number_unsigned() || bytes->get<int64_t>() >= 0) && sha != element.end() &&
                       sha->is_string() && lowerHexDigest(sha->get<std::string>());
    need(valid, "Invalid file record in " + name);
    FileRecord record{path->get<std::string>(), bytes->get<int64_t>(), sha->get<std::string>()};
    // sameRecords and the count arithmetic in audit rely on paths being unique.
    need(seen.insert(record.path).second, "Duplicate manifest record");
    records.push_back(std::move(record));
  }
  return records;
}

const FileRecord* findRecord(const Records& records, const std::string& path) {
  for (const FileRecord& r : records)
    if (r.path == path) return &r;
  return nullptr;
}

// Ignores order. Equal sizes plus every record of a found in b prove equality only when a holds no
// duplicates; the callers pass journal records, already checked for repeats, or the files of one
// folder.
bool sameRecords(const Records& a, const Records& b) {
  if (a.size() != b.size()) return false;
  for (const FileRecord& r : a)
    if (std::find(b.begin(), b.end(), r) == b.end()) return false;
  return true;
}

FileRecord recordOf(const fs::path& file, const std::string& path) {
  const std::string bytes = platform::readFile(file);
  return {path, int64_t(bytes.size()), sha256Hex(bytes)};
}

Records readLive(const fs::path& live) {
  requireFolder(live);
  // With exactly 2 entries, and both the database and photos required below, no third name can be
  // present.
  need(platform::listNames(live).size() == 2, "Unexpected snapshot root entry count");
  requireFile(live / kDatabase);
  requireFolder(live / "photos");
  Records records{recordOf(live / kDatabase, kDatabase)};
  for (const std::string& name : platform::listNames(live / "photos")) {
    need(kindOf(live / "photos" / name) == EntryKind::file, "Unexpected directory/symlink inside photo folder");
    need(safeRelativePath("photos/" + name), "Unsafe media filename");
    records.push_back(recordOf(live / "photos" / name, "photos/" + name));
  }
  return records;
}

void audit(const fs::path& t) {
  requireFolder(t);
  // The marker, the manifest and five scenario folders make 7. Each is required by name further
  // down, so the count leaves no room for an extra entry.
  need(platform::listNames(t).size() == 7, "Unexpected Step57 prepared review entries");
  requireFile(t / kMarkerName);
  const std::optional<std::string> marker = platform::readMarker(t / kMarkerName, 1u << 20);
  need(marker && text::trim(*marker) == kMarkerValue, "Disposable marker missing");
  need(platform::isAbsent(t / kResultsName), "Already recovered; no pending scenario to inspect");

  const Json manifest = readObject(t / kManifestName);
  // A missing key yields a null value, which equals none of the expected values and is not an
  // array, so absence fails the same checks as a wrong value.
  const auto field = [&](const char* key) -> const Json& {
    static const Json missing;
    auto it = manifest.find(key);
    return it == manifest.end() ? missing : *it;
  };
  need(field("format") == Json("tvn-v046-step57-crash-interruption-drill-v1"), "Unknown source manifest format");
  need(field("actual_apply_enabled") == Json(false) && field("publish_enabled") == Json(false) &&
           field("actual_process_or_os_crash_tested") == Json(false),
       "Unsafe or unknown source flags");
  Json scenarios = Json::array();
  for (const std::string& s : kScenarios) scenarios.push_back(s);
  need(field("scenarios") == scenarios, "Scenario count/order mismatch");

  const Records baseline = readRecords(field("baseline"), "baseline");
  const Records candidate = readRecords(field("candidate"), "candidate");

  const Json& extraJson = field("additional_photo_names");
  std::vector<std::string> extra;
  bool extraValid = extraJson.is_array() && extraJson.size() == 7;
  if (extraValid)
    for (const Json& name : extraJson) {
      // safeRelativePath alone would let plants.sqlite through, hence the separate prefix test.
      if (!name.is_string() || !text::startsWith(name.get<std::string>(), "photos/") ||
          !safeRelativePath(name.get<std::string>())) {
        extraValid = false;
        break;
      }
      extra.push_back(name.get<std::string>());
    }
  need(extraValid, "Invalid remote added photo names");
  need(baseline.size() == 16 && candidate.size() == 23, "Unexpected manifest counts");

  const FileRecord* baselineDb = findRecord(baseline, kDatabase);
  const FileRecord* candidateDb = findRecord(candidate, kDatabase);
  need(baselineDb && candidateDb, "Missing database fingerprint");
  need(field("baseline_db_sha256") == Json(baselineDb->sha256), "Baseline database hash differs");
  need(candidateDb->sha256 != baselineDb->sha256, "Candidate database is unchanged");

  need(std::set<std::string>(extra.begin(), extra.end()).size() == extra.size(), "Duplicate extra photo names");
  need(candidate.size() == baseline.size() + extra.size(), "Added photo count mismatch");
  // The 16 baseline paths must all be in the candidate, and the 7 distinct extra names must be in
  // it but not in the baseline. As 16 + 7 = 23, the candidate can then hold nothing else.
  for (const FileRecord& r : baseline) {
    const FileRecord* c = findRecord(candidate, r.path);
    need(c != nullptr, "Candidate lost " + r.path);
    if (r.path != kDatabase) need(*c == r, "Candidate altered original photograph");
  }
  for (const std::string& name : extra)
    need(findRecord(candidate, name) && !findRecord(baseline, name), "Extra media not remote-only");

  for (const std::string& s : kScenarios) {
    const fs::path folder = t / s;
    requireFolder(folder);
    // The 2 entries are journal.json and live, both read below.
    need(platform::listNames(folder).size() == 2, "Unexpected scenario entries: " + s);
    const Json journal = readObject(folder / "journal.json");
    const auto entry = [&](const char* key) -> const Json& {
      static const Json missing;
      auto it = journal.find(key);
      return it == journal.end() ? missing : *it;
    };
    need(entry("format") == Json("tvn-v046-step57-journal-v1") && entry("scenario") == Json(s) &&
             entry("write_was_to_disposable") == Json(true),
         "Invalid journal header: " + s);
    need(entry("baseline_sha256") == Json(baselineDb->sha256) && entry("candidate_sha256") == Json(candidateDb->sha256),
         "Database fingerprint mismatch: " + s);
    need(entry("durable_phase") == Json(s == "committed" ? "COMMITTED" : "INCOMPLETE"),
         "Transaction phase mismatch: " + s);

    // Hashes are taken from the files as they are now. The journal's observation has to match them
    // first, then the state the scenario predicts.
    const Records live = readLive(folder / "live");
    const Records observed = readRecords(entry("observed_before_recovery"), "journal observed " + s);
    need(sameRecords(observed, live), "Journal-observed bytes differ: " + s);

    // before_promotion keeps the baseline's 16 records unchanged. database_only also has 16, with
    // the candidate's database record; partial_media has 17, media_only 23 with the baseline
    // database, and committed 23 with the candidate's.
    Records expected = baseline;
    if (s == "database_only") {
      for (FileRecord& r : expected)
        if (r.path == kDatabase) r = *candidateDb;
    } else if (s == "partial_media") {
      // findRecord cannot return null here: the extras were matched against the candidate above,
      // and the list holds 7 names, so front exists.
      expected.push_back(*findRecord(candidate, extra.front()));
    } else if (s == "media_only") {
      for (const std::string& name : extra) expected.push_back(*findRecord(candidate, name));
    } else if (s == "committed") {
      expected = candidate;
    }
    need(sameRecords(live, expected), "Unexpected live scenario contents: " + s);
  }
}

}  // namespace

StartupJournalAuditResult StartupRecoveryJournalAudit::inspect(const fs::path& folder) {
  // audit stops at the first failed check, so the summary names one problem even if there are
  // several.
  try {
    audit(folder);
    return {kSuccess};
  } catch (...) {
    return {"Untrusted or corrupted recovery journal: " + describeFailure(std::current_exception())};
  }
}

StartupRecoveryDecision StartupRecoveryGate::inspectDirectory(const fs::path& libraryRoot) {
  try {
    const EntryKind kind = kindOf(libraryRoot);
    if (kind == EntryKind::absent) return StartupRecoveryDecision::clear();
    if (kind != EntryKind::directory)
      return StartupRecoveryDecision::blocked(libraryRoot, "Application data location is not an ordinary directory.");
    const fs::path evidence = libraryRoot / kEvidenceFolder;
    // Presence alone decides: a plain file under this name blocks as well as a folder, and so does
    // evidence that passes the audit.
    if (!platform::isAbsent(evidence)) {
      const StartupJournalAuditResult result = StartupRecoveryJournalAudit::inspect(evidence);
      return StartupRecoveryDecision::blocked(
          evidence, "A synchronization recovery transaction exists. Database access is blocked. " + result.summary +
                        " Do not delete recovery files; request administrator review.");
    }
    return StartupRecoveryDecision::clear();
  } catch (...) {
    // An error while looking is treated as a block, since it leaves open whether evidence exists.
    return StartupRecoveryDecision::blocked(libraryRoot,
                                            "Cannot verify synchronization recovery state; startup is blocked.");
  }
}

}  // namespace hvl
