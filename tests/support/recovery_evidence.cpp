/*
 * Writes a synthetic crash drill folder whose hashes, sizes and file lists agree with each other.
 * The baseline and candidate are built in memory as lists of path and bytes, and each scenario's
 * live state is put together from the same pieces. Files on disk and the records in the manifest
 * and journals all come from these lists, so they match until a test alters one with editJson.
 */
#include "tests/support/recovery_evidence.h"

#include "app/base/sha256.h"
#include "tests/support/temp_home.h"

namespace hvl::test {

namespace fs = std::filesystem;

namespace {

constexpr int kBaselinePhotos = 15;
constexpr int kAdditionalPhotos = 7;

// The path is relative to the generation's root, such as photos/remote_0.jpg, and is used both on
// disk and in the records.
struct Entry {
  std::string path;
  std::string bytes;
};
using Entries = std::vector<Entry>;

// The database must stay at index 0, because candidate() and liveOf() replace its bytes by that
// position. With 15 photographs this makes 16 entries.
Entries baseline() {
  Entries entries{{"plants.sqlite", RecoveryEvidence::baselineDatabase()}};
  for (int n = 0; n < kBaselinePhotos; ++n)
    entries.push_back({RecoveryEvidence::baselinePhotoName(n), RecoveryEvidence::baselinePhoto(n)});
  return entries;
}

// Keeps all baseline photographs, swaps the database and appends the 7 additional ones: 23
// entries.
Entries candidate() {
  Entries entries = baseline();
  entries[0].bytes = RecoveryEvidence::candidateDatabase();
  for (int n = 0; n < kAdditionalPhotos; ++n)
    entries.push_back({RecoveryEvidence::additionalPhotoName(n), RecoveryEvidence::additionalPhoto(n)});
  return entries;
}

// Starts from the baseline and applies what the scenario had reached: partial_media has 17 entries
// and the old database, media_only 23 and the old database, database_only 16 and the new one.
// before_promotion matches no branch and stays the baseline, as would a misspelt name.
Entries liveOf(const std::string& scenario) {
  Entries entries = baseline();
  if (scenario == "database_only") entries[0].bytes = RecoveryEvidence::candidateDatabase();
  if (scenario == "partial_media")
    entries.push_back({RecoveryEvidence::additionalPhotoName(0), RecoveryEvidence::additionalPhoto(0)});
  if (scenario == "media_only")
    for (int n = 0; n < kAdditionalPhotos; ++n)
      entries.push_back({RecoveryEvidence::additionalPhotoName(n), RecoveryEvidence::additionalPhoto(n)});
  if (scenario == "committed") entries = candidate();
  return entries;
}

Json records(const Entries& entries) {
  Json list = Json::array();
  for (const Entry& e : entries) list.push_back(RecoveryEvidence::record(e.path, e.bytes));
  return list;
}

}  // namespace

const std::vector<std::string>& RecoveryEvidence::scenarios() {
  static const std::vector<std::string> all = {"before_promotion", "partial_media", "database_only", "media_only",
                                               "committed"};
  return all;
}

// Short texts, not databases SQLite could open; they only need to differ so that their hashes do.
std::string RecoveryEvidence::baselineDatabase() { return "SQLite format 3\nbaseline library generation\n"; }
std::string RecoveryEvidence::candidateDatabase() { return "SQLite format 3\ncandidate library generation\n"; }
std::string RecoveryEvidence::baselinePhoto(int n) { return "original photograph bytes " + std::to_string(n); }
std::string RecoveryEvidence::additionalPhoto(int n) { return "remote photograph bytes " + std::to_string(n); }
std::string RecoveryEvidence::baselinePhotoName(int n) { return "photos/original_" + std::to_string(n) + ".jpg"; }
std::string RecoveryEvidence::additionalPhotoName(int n) { return "photos/remote_" + std::to_string(n) + ".jpg"; }

Json RecoveryEvidence::record(const std::string& path, const std::string& bytes) {
  Json r = Json::object();
  r["path"] = path;
  r["bytes"] = bytes.size();
  r["sha256"] = sha256Hex(bytes);
  return r;
}

// The manifest is shared by all scenarios, while each one gets its own live folder and journal.
void RecoveryEvidence::write(const fs::path& folder) {
  fs::create_directories(folder);
  writeFile(folder / "STEP57_DISPOSABLE_ONLY.txt", "TVN_V046_STEP57_DISPOSABLE_V1\n");

  Json manifest = Json::object();
  manifest["format"] = "tvn-v046-step57-crash-interruption-drill-v1";
  manifest["actual_apply_enabled"] = false;
  manifest["publish_enabled"] = false;
  manifest["actual_process_or_os_crash_tested"] = false;
  manifest["scenarios"] = scenarios();
  manifest["baseline"] = records(baseline());
  manifest["candidate"] = records(candidate());
  manifest["baseline_db_sha256"] = sha256Hex(baselineDatabase());
  Json extra = Json::array();
  for (int n = 0; n < kAdditionalPhotos; ++n) extra.push_back(additionalPhotoName(n));
  manifest["additional_photo_names"] = extra;
  writeFile(folder / "source-manifest.json", jsonText(manifest));

  for (const std::string& scenario : scenarios()) {
    const fs::path dir = folder / scenario;
    const Entries live = liveOf(scenario);
    fs::create_directories(dir / "live" / "photos");
    for (const Entry& e : live) writeFile(dir / "live" / e.path, e.bytes);
    Json journal = Json::object();
    journal["format"] = "tvn-v046-step57-journal-v1";
    journal["scenario"] = scenario;
    journal["write_was_to_disposable"] = true;
    journal["baseline_sha256"] = sha256Hex(baselineDatabase());
    journal["candidate_sha256"] = sha256Hex(candidateDatabase());
    journal["durable_phase"] = scenario == "committed" ? "COMMITTED" : "INCOMPLETE";
    // Taken from the same list as the files just written, so the journal describes the live folder
    // exactly.
    journal["observed_before_recovery"] = records(live);
    writeFile(dir / "journal.json", jsonText(journal));
  }
}

// Hashes stored elsewhere are not recomputed. If the change throws, the file keeps its old
// contents, since writing comes last.
void RecoveryEvidence::editJson(const fs::path& file, const std::function<void(Json&)>& change) {
  Json value = parseJson(readFile(file));
  change(value);
  writeFile(file, jsonText(value));
}

}  // namespace hvl::test
