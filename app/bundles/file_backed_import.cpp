/*
 * Inspects an extracted bundle on disk against the local library and returns a preview of what an
 * import would bring. Both folders must first pass the marker guard. The manifest is then parsed
 * as a stream, its plants and photos are checked in that order, and the photo folder is matched
 * with the manifest. Only then are the local plants compared, and the manifest is hashed once more
 * at the end. The preview fills up along the way, and the first failed check ends the inspection.
 */
#include "app/bundles/file_backed_import.h"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/text.h"
#include "app/bundles/bundle_format.h"
#include "app/core/entry_types.h"
#include "app/core/storage.h"
#include "app/platform/file_descriptor.h"
#include "app/platform/file_hash.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/volume.h"
#include "app/sync/library_sync_record.h"

namespace hvl {
namespace fs = std::filesystem;

void FileBackedImport::_importDirectory(const fs::path& folder) {
  // Being a directory is not enough: the path must also resolve to itself, so that a linked folder
  // cannot stand in for the expected one.
  needFormat(platform::kindOf(folder) == platform::EntryKind::directory && platform::resolvesToItself(folder),
             "Import directory missing or linked");
}

void FileBackedImport::_importFile(const fs::path& file) {
  needFormat(platform::kindOf(file) == platform::EntryKind::file && platform::resolvesToItself(file),
             "Import file missing or linked");
}

void FileBackedImport::_importGuard(const fs::path& folder, std::string_view prefix, std::string_view markerName,
                                    std::string_view markerText) {
  // The path is normalized first, so that the parent and the name are taken from its real last
  // part. The folder must lie directly in the temporary folder, not deeper.
  const fs::path absolute = platform::absoluteNormal(folder);
  needFormat(platform::onSystemDrive(absolute) &&
                 platform::samePath(absolute.parent_path(), platform::systemTemporaryFolder()) &&
                 absolute.filename().string().starts_with(prefix),
             "Import requires marked Windows temporary fixture");
  _importDirectory(absolute);
  const fs::path marker = absolute / markerName;
  _importFile(marker);
  const std::optional<std::string> text = platform::readMarker(marker, 1024);
  // Trimming lets the marker end in a line break; otherwise the text must match exactly.
  needFormat(text && text::trim(*text) == markerText, "Invalid disposable import marker");
}

std::string FileBackedImport::_importHash(const fs::path& file) {
  // Repeated for each hash, so a file replaced by a link since an earlier check is refused here.
  _importFile(file);
  return sha256File(file);
}

namespace {

// Sets `out` only when it returns true. Unsigned values above INT64_MAX are refused, not wrapped
// to negative ones.
bool isInteger(const Json& value, int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return true;
  }
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = int64_t(value.get<uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

FileImportPreview FileBackedImport::inspectDisposableFileBackup(PlantStorage& storage, const fs::path& extractionRoot) {
  _importGuard(storage.root(), large_import::kLibraryPrefix, large_import::kLibraryMarker, large_import::kLibraryText);
  _importGuard(extractionRoot, large_import::kExtractionPrefix, large_import::kExtractionMarker,
               large_import::kExtractionText);
  const fs::path root = platform::absoluteNormal(extractionRoot);

  FileImportPreview preview;
  preview.root = root;
  // Taken before the local plants are read further down, so it does not describe a later state
  // than the one the collisions are judged on.
  preview.inspectionFingerprint = LibrarySyncRecord::inspectDisposableSyncLibrary(storage).inspectionFingerprint();

  const fs::path manifestFile = root / bundle::kManifestName;
  _importFile(manifestFile);
  const std::optional<uint64_t> manifestSize = platform::regularFileSize(manifestFile);
  needFormat(manifestSize && *manifestSize >= 1 && *manifestSize <= kMaxManifestBytes, "Invalid backup manifest size");
  // Hashed before parsing and compared at the end, so that a manifest changed in between is
  // noticed.
  preview.manifestSha256 = _importHash(manifestFile);

  // Read in pieces under a memory budget: the text itself is never held, and
  // a manifest of empty objects stops long before it fills the memory.
  const Json manifest = [&] {
    // `fd` is only borrowed from `owned`, which must live until parsing is done.
    const platform::FileDescriptor owned(platform::openRegularFile(manifestFile));
    const int fd = owned.get();
    uint64_t total = 0;
    return parseJsonStream(
        [&](char* out, size_t size) -> size_t {
          for (;;) {
            const ssize_t n = ::read(fd, out, size);
            // A read interrupted by a signal is tried again. At the end of the file read returns
            // 0, which is passed on as a size of 0.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw FileSystemError("Cannot read file", manifestFile.string(), errno);
            // The bytes are counted again while reading, because the file may have grown since its
            // size was checked.
            total += uint64_t(n);
            needFormat(total <= kMaxManifestBytes, "Invalid backup manifest size");
            return size_t(n);
          }
        },
        "Invalid backup manifest", jsonMemoryBudget(kMaxManifestMemory, "Invalid backup manifest size"));
  }();
  needFormat(manifest.is_object(), "Invalid backup manifest");

  const auto format = manifest.find("format");
  const auto schema = manifest.find("schema");
  const auto plants = manifest.find("plants");
  const auto photos = manifest.find("photos");
  int64_t version = 0;
  // isInteger fills `version` before the two comparisons read it, so their order must stay.
  needFormat(format != manifest.end() && format->is_string() && format->get<std::string>() == bundle::kFormat &&
                 schema != manifest.end() && isInteger(*schema, version) && (version == 1 || version == 2) &&
                 plants != manifest.end() && plants->is_array() && photos != manifest.end() && photos->is_array(),
             "Unsupported synchronization package");
  needFormat(plants->size() <= kMaxPlants && photos->size() <= kMaxPhotos, "Backup record inventory exceeds profile");

  // Entries: unique ids and, among the entries that stand, unique name keys.
  std::unordered_set<std::string> ids, names;
  preview.plants.reserve(plants->size());
  for (const Json& item : *plants) {
    needFormat(item.is_object(), "Invalid or duplicate plant record");
    Plant plant = bundle::readPlant(item);
    // Deleted entries need an id and a Latin name too; only the name key check below passes them
    // over.
    needFormat(!plant.id.empty() && !ids.contains(plant.id) && !text::trim(plant.latin).empty(),
               "Invalid or duplicate plant record");
    ids.insert(plant.id);
    if (!plant.deleted) needFormat(names.insert(bundle::nameKey(plant)).second, "Duplicate incoming plant name");
    preview.plants.push_back(std::move(plant));
  }

  // The folder must exist even when the manifest lists no photos.
  const fs::path photoFolder = root / "photos";
  _importDirectory(photoFolder);
  std::unordered_set<std::string> photoIds, fileNames;
  preview.photos.reserve(photos->size());
  for (const Json& item : *photos) {
    Photo photo = bundle::readPhoto(item);
    // Names are compared in lower case because "A.jpg" and "a.jpg" are the same file on a file
    // system that ignores case.
    const std::string lowerName = text::asciiLower(photo.file_name());
    // Relies on the plant loop having filled `ids`: a photo must belong to a plant in this bundle,
    // which may be a deleted one.
    needFormat(ids.contains(photo.plant_id()) && !photoIds.contains(photo.id()) &&
                   bundle::isPhotoFileName(photo.file_name()) && photo.file_name().size() <= 255 &&
                   !fileNames.contains(lowerName) && bundle::isCategory(photo.category()),
               "Invalid or duplicate photograph metadata");
    photoIds.insert(photo.id());
    fileNames.insert(lowerName);
    // The name is joined to the path only after isPhotoFileName has ruled out separators, so the
    // file stays within the photo folder.
    const fs::path file = photoFolder / photo.file_name();
    _importFile(file);
    const std::optional<uint64_t> size = platform::regularFileSize(file);
    needFormat(size && *size >= 1 && *size <= kMaxPhotoBytes, "Invalid imported photograph size");
    // Tested before the size is added, so the running total never passes the limit.
    needFormat(uint64_t(preview.mediaBytes) + *size <= kMaxMediaBytes, "Backup exceeds file-backed media profile");
    std::string digest = _importHash(file);
    // The size is read again after hashing, so that the recorded size and digest belong together.
    // An empty result also counts as a change.
    needFormat(platform::regularFileSize(file) == size, "Imported photograph changed during inspection");
    preview.mediaBytes += int64_t(*size);
    // `photo` is moved from here, so its id and file name had to be put in the sets earlier.
    preview.photos.push_back(FileImportPhoto{std::move(photo), file, int64_t(*size), std::move(digest)});
  }

  // What lies on disk is exactly what the manifest names.
  std::unordered_set<std::string> onDisk;
  for (const std::string& name : platform::listNames(photoFolder)) {
    // Every name in the folder must be a plain file, so a subfolder is refused as well.
    _importFile(photoFolder / name);
    needFormat(onDisk.insert(text::asciiLower(name)).second, "Duplicate extracted photograph filename");
  }
  // Equal counts plus every manifest name found on disk make the two sets equal. An extra file
  // fails on the count; a, c on disk against a, b in the manifest fails on the lookup.
  bool same = onDisk.size() == fileNames.size();
  for (const std::string& name : fileNames) same = same && onDisk.contains(name);
  needFormat(same, "Extracted media inventory differs from manifest");

  std::unordered_set<std::string> localIds;
  std::unordered_map<std::string, std::string> localNames;
  // Deleted local plants are included because an incoming entry with the same id overwrites them
  // too. Their names are left out below and stay free for others.
  for (const Plant& local : storage.allPlants(/*includeDeleted=*/true)) {
    localIds.insert(local.id);
    if (!local.deleted) localNames.emplace(bundle::nameKey(local), local.id);
  }
  for (const Plant& incoming : preview.plants) {
    if (localIds.contains(incoming.id)) preview.overwriteIds.push_back(incoming.id);
    // A deleted entry can still overwrite a local one, as recorded above, but claims no name.
    if (incoming.deleted) continue;
    const auto match = localNames.find(bundle::nameKey(incoming));
    // The same name is accepted only under the same id. The test uses the local names as they
    // stand, even if this bundle would rename the local plant concerned.
    needFormat(match == localNames.end() || match->second == incoming.id,
               "Incoming plant collides with another local identity");
  }

  needFormat(_importHash(manifestFile) == preview.manifestSha256, "Import manifest changed");

  // decodePresentation expects plain photo records, so they are copied out and the preview keeps
  // its own.
  Photos records;
  records.reserve(preview.photos.size());
  for (const FileImportPhoto& photo : preview.photos) records.push_back(photo.photo);
  preview.presentation = bundle::decodePresentation(manifest, records);
  return preview;
}

}  // namespace hvl
