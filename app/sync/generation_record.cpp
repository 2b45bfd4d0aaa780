/*
 * Inventories a library folder as one record per file and a fingerprint over those records.
 * readGeneration first guards the folder and bounds the database, then reads ahead the photographs
 * that fit the limits, and finally walks them in one fixed order, checking each before its digest
 * is recorded. Sizes are checked before hashing, so an oversized file is refused without being
 * read. The sidecar check runs both before and after the reading, and totalBytes and toJson only
 * derive from the finished record.
 */
#include "app/sync/generation_record.h"

#include <algorithm>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/platform/fs.h"
#include "app/platform/path_guards.h"
#include "app/sync/disk_budget.h"
#include "app/sync/generation_digests.h"

namespace hvl {
namespace fs = std::filesystem;

int64_t GenerationRecord::totalBytes() const {
  int64_t total = 0;
  for (const GenerationFileRecord& record : records) total += record.bytes;
  return total;
}

Json GenerationRecord::toJson() const {
  Json list = Json::array();
  for (const GenerationFileRecord& record : records)
    list.push_back(Json{{"path", record.path}, {"bytes", record.bytes}, {"sha256", record.sha256}});
  return Json{{"fingerprint", fingerprint},
              {"records", std::move(list)},
              {"photograph_files", photographFiles},
              {"photograph_bytes", photographBytes}};
}

void requireNoSidecars(const fs::path& library) {
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    needFormat(platform::isAbsent(library / (std::string("plants.sqlite") + suffix)),
               "Unexpected SQLite recovery sidecar");
}

GenerationRecord readGeneration(const fs::path& library) {
  requirePlainDirectory(library);
  requireNoSidecars(library);
  const fs::path database = library / "plants.sqlite";
  requirePlainFile(database);
  const std::optional<uint64_t> databaseBytes = platform::regularFileSize(database);
  needFormat(databaseBytes && *databaseBytes >= 1 && *databaseBytes <= uint64_t(kMaxGenerationDatabaseBytes),
             "Application database exceeds candidate bounds");
  const fs::path photos = library / "photos";
  requirePlainDirectory(photos);

  GenerationRecord generation;
  generation.records.push_back({"plants.sqlite", int64_t(*databaseBytes), GenerationDigests::of(database).sha256});

  std::vector<std::string> names = platform::listNames(photos);
  // The listing order is not relied on: the fingerprint covers the records in sequence, so this
  // sort is what lets equal folders give equal fingerprints. Another comparison would change the
  // value for names it orders differently.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return text::compareUtf16(a, b) < 0; });
  // Read ahead only what the bounds below admit.
  std::vector<fs::path> files;
  int64_t aheadBytes = 0;
  for (const std::string& name : names) {
    const std::optional<uint64_t> size = platform::regularFileSize(photos / name);
    // A missing or oversized file is only passed over here; the loop below meets the same name
    // again and throws the matching error.
    if (!size || *size > uint64_t(kMaxGenerationPhotoBytes)) continue;
    aheadBytes += int64_t(*size);
    if (aheadBytes > kMaxGenerationMediaBytes) break;
    files.push_back(photos / name);
  }
  GenerationDigests::readAhead(files);
  std::unordered_set<std::string> seen;  // lower-case names
  for (const std::string& name : names) {
    const fs::path file = photos / name;
    requirePlainFile(file);
    // Names that differ only in case count as duplicates: after A.jpg, the name a.jpg gives the
    // same lower-case key and is refused.
    needFormat(isSafeFileName(name) && seen.insert(text::lower(name)).second,
               "Unsafe or duplicate photograph filename");
    const std::optional<uint64_t> size = platform::regularFileSize(file);
    needFormat(size && *size <= uint64_t(kMaxGenerationPhotoBytes), "Photograph exceeds application size limit");
    generation.photographBytes += int64_t(*size);
    needFormat(generation.photographBytes <= kMaxGenerationMediaBytes, "Application candidate media budget exceeded");
    std::string digest = GenerationDigests::ofGuarded(file).sha256;
    needFormat(platform::regularFileSize(file) == size, "Photograph changed during generation inspection");
    generation.records.push_back({"photos/" + name, int64_t(*size), std::move(digest)});
    ++generation.photographFiles;
  }
  // Checked again because a sidecar that appeared during the reading means the database may have
  // been in use while it was hashed.
  requireNoSidecars(library);

  Json list = Json::array();
  for (const GenerationFileRecord& record : generation.records)
    list.push_back(Json{{"path", record.path}, {"bytes", record.bytes}, {"sha256", record.sha256}});
  generation.fingerprint = fingerprint(list, CanonicalForm::storage);
  return generation;
}

}  // namespace hvl
