/*
 * Exports the library as one ZIP bundle and merges another library's bundle into this one. An
 * export is written under a partial name and moved into place once complete. An import takes two
 * calls: inspect checks the entire bundle, compares it with the library and returns a preview that
 * keeps the bundle open, then apply takes that preview together with the ids the user approved.
 * Apply first selects and checks, then stages photographs as new files, and finally changes the
 * rows in one transaction. If anything fails before the commit, the rows roll back and the staged
 * files are removed.
 */
#include "app/bundles/sync_service.h"

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/bundle_rows.h"
#include "app/bundles/zip_reader.h"
#include "app/bundles/zip_writer.h"
#include "app/core/entry_types.h"
#include "app/core/library_annex.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/fs.h"

namespace hvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidPhotoEntry = "Invalid photo entry in synchronization package.";

// Owns one file descriptor. Moving leaves -1 behind, so only one object closes it; assignment is
// deleted because it would have to close the descriptor already held.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Used for cleanup, often while another error is on its way, so a failed removal is not reported.
// What is not a plain file stays.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  if (platform::kindOf(path) == platform::EntryKind::file) fs::remove(path, ignored);
}

std::string lowerAscii(const std::string& text) { return text::asciiLower(text); }

// Keeps the dot and lowers the case: "Leaf.JPG" gives ".jpg", a name without a dot gives an empty
// string.
std::string extensionOf(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : lowerAscii(fileName.substr(dot));
}

// A new file with the bytes, flushed; never an existing name or a link. The
// caller flushes the folder once for all the files it made.
void writeExclusive(const fs::path& path, std::string_view bytes) {
  Descriptor file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (file.fd < 0) throw FileSystemError("Cannot create the staged photograph.", path.string(), errno);
  size_t done = 0;
  // write may accept fewer bytes than offered, so each round goes on from `done`.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before unlink, which can overwrite errno.
      const int error = errno;
      ::unlink(path.c_str());
      throw FileSystemError("Cannot write the staged photograph.", path.string(), error);
    }
    done += size_t(n);
  }
  // Without the flush, a power failure could leave a committed row whose photograph is empty or
  // cut short.
  if (::fsync(file.fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw FileSystemError("Cannot flush the staged photograph.", path.string(), error);
  }
}

// Staged files of this apply, removed again unless the transaction committed
// (a failed apply would otherwise leave photographs no row refers to).
class StagedFiles {
 public:
  // The staged files share one folder, so flushing the parent of the first covers all removals.
  // Exceptions stop here, since one leaving a destructor would end the program.
  ~StagedFiles() {
    if (_kept) return;
    for (const fs::path& path : _paths) removeQuietly(path);
    if (!_paths.empty()) {
      try {
        platform::flushDirectory(_paths.front().parent_path());
      } catch (...) {
      }
    }
  }
  void add(fs::path path) { _paths.push_back(std::move(path)); }
  void keep() { _kept = true; }

 private:
  std::vector<fs::path> _paths;
  bool _kept = false;
};

}  // namespace

SyncService::SyncService(PlantStorage& storage, const Clock& clock) : _storage(storage), _clock(clock) {}

// ---- export ---------------------------------------------------------------

void SyncService::writeBundle(const fs::path& partial, const BundleProgress& progress) {
  // Deleted entries are included, so a deletion reaches the other library too.
  const std::vector<Plant> plants = _storage.allPlants(true);
  const std::vector<Photo> photos = _storage.everyPhoto();
  const fs::path photoDir = _storage.photoDir();
  if (progress) progress(0, "Writing library manifest");

  ZipWriter writer(partial, _clock.now());
  writer.addBytes(bundle::kManifestName, bundle::manifestText(_storage.deviceId(), plants, photos));
  std::unordered_set<std::string> names;
  size_t done = 0;
  for (const Photo& photo : photos) {
    // Two photographs with one file name would become two equal ZIP entries, which inspect
    // refuses.
    if (!bundle::isPhotoFileName(photo.file_name()) || !names.insert(photo.file_name()).second)
      throw StateError("Duplicate or invalid photo file name: " + photo.file_name());
    const std::string what = "Cannot export: " + photo.category() + " photo for " + photo.plant_id();
    Descriptor file;
    file.fd = ::open((photoDir / photo.file_name()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    // A link or a folder under the name is no photo file of this library.
    const bool missing = file.fd < 0 ? (errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
                                     : (::fstat(file.fd, &info) == 0 && !S_ISREG(info.st_mode));
    if (missing) throw StateError(what + " is missing. Restore or replace it before syncing.");
    if (file.fd < 0)
      throw FileSystemError("Cannot open the photo file.", (photoDir / photo.file_name()).string(), errno);
    if (::fstat(file.fd, &info) != 0)
      throw FileSystemError("Cannot read the photo file.", (photoDir / photo.file_name()).string(), errno);
    const uint64_t size = uint64_t(info.st_size);
    // Stopped here because inspect refuses an empty or oversized photograph, and the bundle could
    // then not be imported anywhere.
    if (size < 1 || size > bundle::kMaxPhotoBytes) throw StateError(what + " is empty or exceeds 25 MB.");
    writer.addFile(bundle::kPhotoPrefix + photo.file_name(), file.fd, size);
    ++done;
    // Three of eight photographs give 300 / 8 = 37. The division cannot meet zero, as the loop
    // runs only when there are photographs.
    if (progress) progress(int(done * 100 / photos.size()), "Writing photographs");
  }
  writer.finish();
  faultPoint("bundle-written");
}

// The final rename replaces an existing target in one step, so a failure before it leaves the
// earlier bundle as it was.
void SyncService::exportBundle(const fs::path& target, const BundleProgress& progress) {
  const fs::path partial = target.string() + ".partial";
  // A partial file under this name can only be left from an earlier export
  // that stopped midway.
  removeQuietly(partial);
  try {
    writeBundle(partial, progress);
    if (::rename(partial.c_str(), target.c_str()) != 0)
      throw FileSystemError("Cannot move the bundle into place.", target.string(), errno);
  } catch (...) {
    removeQuietly(partial);
    throw;
  }
  // Flushing the folder makes the rename itself durable. A bare file name has an empty parent
  // path, for which the current folder is used.
  platform::flushDirectory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

fs::path SyncService::writePreImportBackup(const BundleProgress& progress) {
  // Nothing of an import is written while a publication batch is pending.
  _storage.requireWritable();
  const fs::path backups = LibraryAnnex::requireFolder(_storage.root(), "backups");
  const fs::path target = backups / ("before-import-" + std::to_string(_clock.now()) + bundle::kExtension);
  const fs::path partial = target.string() + ".partial";
  try {
    writeBundle(partial, progress);
    // Unlike exportBundle this must not replace anything: a second backup with the same clock
    // value fails instead of overwriting the first.
    platform::moveNoReplace(partial, target);
  } catch (...) {
    removeQuietly(partial);
    throw;
  }
  return target;
}

namespace {

// The chosen bundle, open for reading, and its size; refused before anything
// is read when it is larger than a bundle may be.
std::pair<Descriptor, uint64_t> openBundle(const fs::path& path) {
  Descriptor file;
  // Non-blocking, so a FIFO in the bundle's place fails here instead of
  // waiting for a writer forever.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (file.fd < 0 && errno == ELOOP) throw FileSystemError("The chosen bundle is not a file.", path.string(), errno);
  if (file.fd < 0) throw FileSystemError("Cannot open the bundle file.", path.string(), errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw FileSystemError("The chosen bundle is not a file.", path.string(), errno);
  // Non-blocking mode was needed for the open alone; it is taken off again so that later reads
  // behave in the usual way.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw FileSystemError("Cannot open the bundle file.", path.string(), errno);
  if (uint64_t(info.st_size) > bundle::kMaxBundleBytes) throw FormatError("Bundle exceeds 300 MB.");
  return {std::move(file), uint64_t(info.st_size)};
}

}  // namespace

// Starts with the size seen at opening and, once the buffer is full, enlarges it by 64 KiB to find
// out whether more follows. A file of 1000 bytes fills the buffer, grows it to 66536, reads
// nothing further and is cut back to 1000. Growth ends one byte above the limit, so a file that is
// too large is noticed and not silently shortened.
std::string SyncService::readBundleFile(const fs::path& path) {
  auto [file, size] = openBundle(path);
  // The file may grow while it is read: never take more than the bound.
  std::string bytes(size_t(size), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() > bundle::kMaxBundleBytes) throw FormatError("Bundle exceeds 300 MB.");
      bytes.resize(std::min<size_t>(bytes.size() + (1 << 16), bundle::kMaxBundleBytes + 1));
    }
    const ssize_t n = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileSystemError("Cannot read the bundle file.", path.string(), errno);
    }
    if (n == 0) break;
    filled += size_t(n);
  }
  bytes.resize(filled);
  if (bytes.size() > bundle::kMaxBundleBytes) throw FormatError("Bundle exceeds 300 MB.");
  return bytes;
}

std::shared_ptr<const ZipReader> SyncService::openBundleFile(const fs::path& path) {
  auto [file, size] = openBundle(path);
  // The reader takes over the descriptor here; the -1 left behind keeps `file` from closing it on
  // return.
  const int fd = std::exchange(file.fd, -1);
  return ZipReader::ofFile(fd, size);
}

// ---- inspection -----------------------------------------------------------

Presentations SyncService::_presentationSnapshot(const Photos& photos) {
  return _storage.readPhotoPresentation(photos);
}

ImportPreview SyncService::inspect(std::string_view bytes) {
  if (bytes.size() > bundle::kMaxBundleBytes) throw FormatError("Bundle exceeds 300 MB.");
  // The bytes are copied, so the preview does not depend on the caller's buffer staying alive.
  return inspect(ZipReader::holding(std::string(bytes)));
}

ImportPreview SyncService::inspect(std::shared_ptr<const ZipReader> bundle) {
  // Remains valid after `bundle` is moved into the preview, because the preview then keeps the
  // same reader alive.
  const ZipReader& archive = *bundle;

  const ZipReader::Entry* manifestEntry = nullptr;
  int manifests = 0;
  for (const ZipReader::Entry& entry : archive.entries()) {
    if (entry.folder || entry.name != bundle::kManifestName) continue;
    ++manifests;
    manifestEntry = &entry;
  }
  // With two manifests it would be open which one describes the photographs, so exactly one is
  // accepted.
  if (manifests != 1) throw FormatError("Missing or duplicate manifest.");
  // The declared size is tested before reading, so an oversized manifest is not inflated first.
  if (manifestEntry->declaredSize > bundle::kMaxManifestBytes) throw FormatError("Manifest too large.");
  ZipReader::Content manifestContent = archive.read(*manifestEntry);
  if (manifestContent.outcome == ZipReader::Outcome::overDeclared) throw FormatError("Manifest too large.");
  if (manifestContent.outcome != ZipReader::Outcome::complete)
    throw FormatError("Unreadable synchronization manifest: " + manifestContent.problem + ".");

  bundle::DecodedManifest manifest = bundle::decodeManifest(manifestContent.bytes);
  // Releases the manifest text, which is not needed beside the decoded records.
  manifestContent.bytes = {};

  ImportPreview preview;
  preview.archive = std::move(bundle);
  preview.presentation = std::move(manifest.presentation);
  preview.plants = std::move(manifest.plants);
  preview.photos = std::move(manifest.photos);

  std::unordered_set<std::string> entryIds;
  for (const Plant& plant : preview.plants) entryIds.insert(plant.id);
  {
    std::unordered_set<std::string> photoIds;
    std::unordered_set<std::string> fileNames;
    for (const Photo& photo : preview.photos) {
      // The insertions double as duplicate tests. File names are compared in lower case, so
      // "Leaf.jpg" and "leaf.JPG" clash, as they would on a file system that ignores case.
      const bool valid = entryIds.count(photo.plant_id()) && bundle::isCategory(photo.category()) &&
                         bundle::isPhotoFileName(photo.file_name()) && photoIds.insert(photo.id()).second &&
                         fileNames.insert(lowerAscii(photo.file_name())).second;
      if (!valid) throw FormatError("Invalid or duplicate photo metadata.");
    }
  }
  // The set drops repeated ids, so a smaller count means that at least one id came twice.
  if (entryIds.size() != preview.plants.size()) throw FormatError("Duplicate record IDs.");

  std::unordered_set<std::string> recordEntries;
  for (const Photo& photo : preview.photos) recordEntries.insert(bundle::kPhotoPrefix + photo.file_name());
  std::unordered_set<std::string> seen;
  uint64_t total = 0;
  for (const ZipReader::Entry& entry : archive.entries()) {
    if (entry.folder || entry.name == bundle::kManifestName) continue;
    const std::string& name = entry.name;
    // 7 is the length of "photos/": "photos/a.jpg" leaves "a.jpg", while "photos/x/a.jpg" leaves
    // "x/a.jpg" and is refused for its slash.
    const std::string rest = text::startsWith(name, bundle::kPhotoPrefix) ? name.substr(7) : std::string();
    const bool plain = !rest.empty() && rest.find('/') == std::string::npos && rest.find('\\') == std::string::npos &&
                       name.find("..") == std::string::npos;
    // An entry no record names is refused, not skipped, and the name must match the record
    // exactly, case included.
    if (!plain || !recordEntries.count(name) || !seen.insert(name).second ||
        entry.declaredSize > bundle::kMaxPhotoBytes)
      throw FormatError(kInvalidPhotoEntry);
    // Checked whole now and read again when staged: the photographs stay in the bundle.
    const ZipReader::Content content = archive.check(entry);
    if (content.outcome == ZipReader::Outcome::overDeclared) throw FormatError(kInvalidPhotoEntry);
    if (content.outcome != ZipReader::Outcome::complete) throw FormatError("Missing photo bytes.");
    total += entry.declaredSize;
    if (total > bundle::kMaxPhotoTotalBytes) throw FormatError("Package photos exceed size limit.");
    if (entry.declaredSize == 0) throw FormatError("Empty photograph in synchronization package.");
    preview.photoEntries.emplace(name, entry);
  }
  // The loop above proved that each entry has a record; this one proves that each record has an
  // entry, so the two match one to one.
  for (const Photo& photo : preview.photos) {
    if (!preview.photoEntries.count(bundle::kPhotoPrefix + photo.file_name()))
      throw FormatError("Incomplete package: the " + photo.category() + " photograph for " + photo.plant_id() +
                        " is missing.");
  }

  const std::vector<Plant> localPlants = _storage.allPlants(true);
  const std::vector<Photo> localPhotos = _storage.everyPhoto();
  std::map<std::string, PhotoPresentation> localLayout;
  std::map<std::string, PhotoPresentation> incomingLayout;
  // A bundle without layout records says nothing about photo order, so the layouts are not
  // compared then.
  if (preview.presentation) {
    for (PhotoPresentation& record : _presentationSnapshot(localPhotos)) localLayout.emplace(record.photo_id, record);
    for (const PhotoPresentation& record : *preview.presentation) incomingLayout.emplace(record.photo_id, record);
  }

  // Both maps point into localPlants, which must therefore outlive them unchanged.
  std::unordered_map<std::string, const Plant*> localById;
  std::unordered_map<std::string, const Plant*> localByKey;
  for (const Plant& plant : localPlants) {
    localById[plant.id] = &plant;
    // Deleted entries are found by id but not by name, so an incoming plant may reuse the name of
    // a deleted one and still count as new.
    if (!plant.deleted) localByKey[bundle::nameKey(plant)] = &plant;
  }
  std::unordered_map<std::string, PhotoById> localPhotosOf;
  for (const Photo& photo : localPhotos) localPhotosOf[photo.plant_id()].emplace(photo.id(), photo);
  std::unordered_map<std::string, PhotoById> incomingPhotosOf;
  for (const Photo& photo : preview.photos) incomingPhotosOf[photo.plant_id()].emplace(photo.id(), photo);

  auto layoutOf = [](const PhotoById& photos, const std::map<std::string, PhotoPresentation>& layout) {
    Presentations records;
    for (const auto& [id, photo] : photos) {
      const auto found = layout.find(id);
      if (found != layout.end()) records.push_back(found->second);
    }
    return records;
  };

  // Static, so that the lambda below can return a reference even for an entry without photographs.
  static const PhotoById none;
  auto photosOf = [](const std::unordered_map<std::string, PhotoById>& index,
                     const std::string& id) -> const PhotoById& {
    const auto found = index.find(id);
    return found == index.end() ? none : found->second;
  };

  std::unordered_set<std::string> incomingKeys;
  for (const Plant& plant : preview.plants) {
    if (!plant.deleted && !incomingKeys.insert(bundle::nameKey(plant)).second)
      throw FormatError("The shared library contains duplicate Latin names: " + plant.latin);
    const Plant* counterpart = nullptr;
    bool byName = false;
    // The id decides first, the name key second. If the library has no p7 but a live p3 with the
    // same name key, incoming p7 is compared with p3 and recorded in duplicates as p7 -> p3. A
    // deleted incoming entry is not matched by name.
    if (const auto found = localById.find(plant.id); found != localById.end()) counterpart = found->second;
    if (!counterpart && !plant.deleted) {
      if (const auto twin = localByKey.find(bundle::nameKey(plant)); twin != localByKey.end()) {
        counterpart = twin->second;
        byName = true;
        preview.duplicates.set(plant.id, counterpart->id);
      }
    }
    if (!counterpart) {
      preview.newPlants.push_back(plant);
      ++preview.newCount;
      continue;
    }
    const PhotoById& mine = photosOf(localPhotosOf, counterpart->id);
    const PhotoById& theirs = photosOf(incomingPhotosOf, plant.id);
    std::vector<FieldDifference> differences = describeChanges(*counterpart, plant, mine, theirs);
    if (preview.presentation &&
        !PhotoPresentationTransfer::sameLayout(layoutOf(mine, localLayout), layoutOf(theirs, incomingLayout)))
      differences.push_back({"Photograph presentation", "Existing photo order and primary selections",
                             "Incoming photo order and primary selections"});
    // This row makes a match by name appear among the changes even when all its fields agree.
    // Without it the review would not list the entry, and apply takes such an entry only with
    // approval.
    if (byName)
      differences.insert(differences.begin(), FieldDifference{"Record identity", "Local record " + counterpart->id,
                                                              "Different shared record " + plant.id});
    if (!differences.empty()) preview.changes.push_back({plant.id, plant.latin, std::move(differences)});
  }
  return preview;
}

// ---- apply ----------------------------------------------------------------

int SyncService::apply(const ImportPreview& preview, const std::vector<std::string>& approvedIds) {
  // Up to the staging loop below, the work only checks and selects, so a refusal there leaves
  // nothing to undo.
  _storage.requireWritable();
  const std::set<std::string> approved(approvedIds.begin(), approvedIds.end());
  std::optional<Presentations> presentation;
  if (preview.presentation) presentation = PhotoPresentationTransfer::validate(preview.photos, *preview.presentation);
  std::unordered_map<std::string, std::string> entryOfPhoto;
  for (const Photo& photo : preview.photos) entryOfPhoto[photo.id()] = photo.plant_id();

  const std::vector<Plant> localPlants = _storage.allPlants(true);
  std::unordered_map<std::string, const Plant*> localById;
  for (const Plant& plant : localPlants) localById[plant.id] = &plant;

  std::unordered_set<std::string> appliedIds;
  std::vector<const Plant*> applied;
  for (const Plant& plant : preview.plants) {
    const bool merge = preview.duplicates.contains(plant.id);
    const bool local = localById.count(plant.id) > 0;
    const bool isApproved = approved.count(plant.id) > 0;
    // A match by name and an entry whose id is already here both need approval. An entry that is
    // neither is new and is taken without it, even if its id is not in approvedIds.
    if ((merge && isApproved) || (!merge && local && isApproved) || (!merge && !local)) {
      applied.push_back(&plant);
      appliedIds.insert(plant.id);
    }
  }

  std::unordered_map<std::string, std::string> keyOwners;
  for (const Plant* plant : applied) {
    if (plant->deleted) continue;
    if (text::trim(plant->latin).empty()) throw FormatError("Imported plant has an empty Latin name.");
    // Only the entries being applied are compared with each other; one the user left out cannot
    // block the import by its name.
    const auto [owner, fresh] = keyOwners.emplace(bundle::nameKey(*plant), plant->id);
    if (!fresh && owner->second != plant->id) throw FormatError("The import contains duplicate Latin names.");
    // A name already taken is accepted only for a recorded duplicate, because its local twin is
    // marked deleted in the same transaction before the incoming entry is written.
    if (_storage.latinExists(plant->latin, plant->id, EntryTypes::kind(*plant)) &&
        !preview.duplicates.contains(plant->id))
      throw FormatError("Plant name already exists locally: " + plant->latin);
  }

  const std::vector<Photo> localPhotos = _storage.everyPhoto();
  std::unordered_map<std::string, const Photo*> localPhotoById;
  for (const Photo& photo : localPhotos) localPhotoById[photo.id()] = &photo;

  std::unordered_set<std::string> incomingIds;
  for (const Plant& plant : preview.plants) incomingIds.insert(plant.id);
  if (incomingIds.size() != preview.plants.size()) throw FormatError("Invalid import selection.");
  // An approved id the bundle does not hold means that the selection belongs to another preview.
  for (const std::string& id : approved)
    if (!incomingIds.count(id)) throw FormatError("Invalid import selection.");

  auto entryOf = [&preview](const Photo& photo) -> const ZipReader::Entry* {
    if (!preview.archive) return nullptr;
    const auto found = preview.photoEntries.find(bundle::kPhotoPrefix + photo.file_name());
    return found == preview.photoEntries.end() ? nullptr : &found->second;
  };
  {
    std::unordered_set<std::string> photoIds;
    std::unordered_set<std::string> fileNames;
    for (const Photo& photo : preview.photos) {
      const bool valid = incomingIds.count(photo.plant_id()) && photoIds.insert(photo.id()).second &&
                         fileNames.insert(lowerAscii(photo.file_name())).second &&
                         bundle::isPhotoFileName(photo.file_name()) && bundle::isCategory(photo.category());
      if (!valid) throw FormatError("Invalid incoming photograph identity.");
      // Taking such a photograph would move it away from its present plant. If local p3 owns photo
      // f1 and the bundle lists f1 under p7, the whole import is refused.
      if (const auto mine = localPhotoById.find(photo.id());
          mine != localPhotoById.end() && mine->second->plant_id() != photo.plant_id())
        throw StateError("Incoming photograph ID belongs to another plant.");
      const ZipReader::Entry* entry = entryOf(photo);
      if (!entry || entry->declaredSize == 0 || entry->declaredSize > bundle::kMaxPhotoBytes)
        throw FormatError("Missing or invalid photograph bytes.");
    }
  }

  std::unordered_set<std::string> changed;
  for (const PlantChange& change : preview.changes) changed.insert(change.id);
  std::unordered_map<std::string, const Plant*> incomingById;
  for (const Plant& plant : preview.plants) incomingById[plant.id] = &plant;
  std::vector<const Photo*> selected;
  for (const Photo& photo : preview.photos) {
    const std::string& entry = photo.plant_id();
    const bool entryApproved = approved.count(entry) > 0;
    // Photographs follow their entry: if a changed entry was not approved, its new photographs
    // stay out as well.
    if (changed.count(entry) && !entryApproved) continue;
    // An entry that is not applied can still receive photographs, but only when its record equals
    // the local one in its JSON form.
    if (!appliedIds.count(entry) && !entryApproved) {
      const auto local = localById.find(entry);
      const bool identical =
          local != localById.end() && jsonText(local->second->toJson()) == jsonText(incomingById[entry]->toJson());
      if (!identical) continue;
    }
    const std::string& name = photo.file_name();
    if (fs::path(name).filename().string() != name || name.find("..") != std::string::npos)
      throw FormatError("Unsafe photo name.");
    // Without approval a local photograph wins unless the incoming one is strictly newer: 100
    // against 100 keeps the local one, 101 replaces it. With approval the incoming one is taken
    // whatever its time.
    if (const auto mine = localPhotoById.find(photo.id());
        mine != localPhotoById.end() && mine->second->updated_at() >= photo.updated_at() && !entryApproved)
      continue;
    if (entryOf(photo)) selected.push_back(&photo);
  }

  std::vector<std::string> removals;
  // An approved entry ends up with the incoming set of photographs: local f1 and f2 against
  // incoming f2 and f3 marks f1 for removal. The lookup uses the incoming id, so the photographs
  // of a twin matched by name are left alone.
  for (const std::string& id : approvedIds) {
    std::unordered_set<std::string> kept;
    for (const Photo& photo : preview.photos)
      if (photo.plant_id() == id) kept.insert(photo.id());
    for (const Photo& photo : _storage.photos(id))
      if (!kept.count(photo.id())) removals.push_back(photo.id());
  }

  const fs::path photoDir = _storage.photoDir();
  std::unordered_set<std::string> namesInUse;
  for (const Photo& photo : localPhotos) namesInUse.insert(lowerAscii(photo.file_name()));
  // From here on, leaving the function by an exception deletes what was staged, until keep() is
  // called after the commit.
  StagedFiles stagedFiles;
  std::vector<Photo> staged;
  staged.reserve(selected.size());
  for (const Photo* photo : selected) {
    const std::string extension = extensionOf(photo->file_name());
    std::string name;
    // Several photographs can be staged within one clock value. If import_1700_0.jpg is taken, the
    // next attempt tries import_1700_1.jpg; rows, files on disk and names chosen in this run are
    // all respected.
    for (int attempt = 0;; ++attempt) {
      name = "import_" + std::to_string(_clock.now()) + "_" + std::to_string(attempt) + extension;
      if (!namesInUse.insert(lowerAscii(name)).second) continue;
      if (!platform::isAbsent(photoDir / name)) continue;
      break;
    }
    // Only the file name changes; the id and the incoming time stay, so a later import compares
    // against the same values.
    staged.emplace_back(photo->id(), photo->plant_id(), photo->category(), name, photo->updated_at(), photo->credit(),
                        photo->source());
    // One photograph in memory at a time; a bundle file written to since it
    // was inspected reads as unreadable.
    const ZipReader::Content content = preview.archive->read(*entryOf(*photo));
    if (content.outcome != ZipReader::Outcome::complete || content.bytes.empty())
      throw FormatError("Missing or invalid photograph bytes.");
    const std::string& bytes = content.bytes;
    const fs::path path = photoDir / name;
    writeExclusive(path, bytes);
    // Added only after the write succeeded, since writeExclusive removes its own file when it
    // fails.
    stagedFiles.add(path);
    // Read back before any row names the file. The limit is one byte above the largest photograph,
    // leaving room for a longer file to show up as a difference.
    const std::string back = platform::readFile(path, bundle::kMaxPhotoBytes + 1);
    need(back.size() == bytes.size(), "Staged photograph length differs.");
    need(back == bytes, "Staged photograph bytes differ.");
  }
  // One folder flush for all staged names, before any row refers to them.
  if (!staged.empty()) platform::flushDirectory(photoDir);
  faultPoint("bundle-apply-staged");

  _storage._operation([&] {
    SQLite::Database& db = _storage.db();
    // IMMEDIATE takes the write lock at the start, so a competing writer is met before the first
    // change. An exception destroys the uncommitted transaction, which rolls it back.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    const int64_t now = _clock.now();

    // Twins are marked deleted before the incoming entries are written, so two live entries never
    // share the name. The row is kept, not erased, which lets the deletion travel with later
    // exports.
    for (const auto& [incomingId, localId] : preview.duplicates) {
      if (!approved.count(incomingId)) continue;
      const auto found = localById.find(localId);
      need(found != localById.end(), "Conflicting local plant changed.");
      Plant twin = *found->second;
      twin.deleted = true;
      twin.updated_at = now;
      twin.updated_by = _storage.deviceId();
      const SqlRow row = twin.toRow();
      SQLite::Statement update(db, bundle::updateStatementFor("plants", row, "id=?"));
      bindRow(update, row);
      // The key follows the row's own values: with 12 columns they take parameters 1 to 12 and the
      // id takes 13.
      update.bind(int(row.size()) + 1, localId);
      // localById was read before the transaction began; zero changed rows means that the twin has
      // vanished since, and everything rolls back.
      need(update.exec() == 1, "Conflicting local plant changed.");
      bundle::insertAudit(db, localId, "sync-merge-duplicate", twin.updated_at, "Replaced by " + incomingId);
    }

    for (const Plant* plant : applied) {
      const int changedRows = bundle::upsertById(db, "plants", plant->toRow(), plant->id);
      need(changedRows <= 1, "Imported plant identity is not unique.");
      bundle::insertAudit(db, plant->id, "sync-import", now, plant->updated_by);
    }

    for (const std::string& id : removals) {
      SQLite::Statement remove(db, "DELETE FROM photos WHERE id=?");
      remove.bind(1, id);
      remove.exec();
    }

    for (const Photo& photo : staged) {
      // The owner is looked up again inside the transaction, because the earlier check used rows
      // read before it. No row means insert, one row of the same plant means update, and anything
      // else stops the import.
      SQLite::Statement owners(db, "SELECT plant_id FROM photos WHERE id=?");
      owners.bind(1, photo.id());
      std::vector<std::string> entries;
      while (owners.executeStep()) entries.push_back(owners.getColumn(0).getString());
      const SqlRow row = photo.toRow();
      if (entries.empty()) {
        SQLite::Statement insert(db, insertStatementFor("INSERT", "photos", row));
        bindRow(insert, row);
        insert.exec();
      } else if (entries.size() == 1 && entries.front() == photo.plant_id()) {
        SQLite::Statement update(db, bundle::updateStatementFor("photos", row, "id=? AND plant_id=?"));
        bindRow(update, row);
        update.bind(int(row.size()) + 1, photo.id());
        update.bind(int(row.size()) + 2, photo.plant_id());
        need(update.exec() == 1, "Photograph update was not unique.");
      } else {
        throw StateError("Photograph ownership changed.");
      }
    }

    if (presentation) {
      // Runs inside the transaction, so a failed import takes a newly made table back as well.
      db.exec(PhotoPresentationStore::kCreateTable);
      std::vector<std::string> entriesWithLayout;
      std::unordered_set<std::string> seenEntries;
      for (const PhotoPresentation& record : *presentation) {
        const std::string& entry = entryOfPhoto[record.photo_id];
        // The layout of an entry that was not applied stays as the library has it.
        if (!appliedIds.count(entry)) continue;
        SQLite::Statement owned(db, "SELECT COUNT(*) FROM photos WHERE id=? AND plant_id=?");
        owned.bind(1, record.photo_id);
        owned.bind(2, entry);
        owned.executeStep();
        // The photograph may have been staged just now or kept from before, but it must exist
        // under this entry, or the layout row would refer to nothing.
        need(owned.getColumn(0).getInt64() == 1, "Imported presentation photograph is missing.");
        const SqlRow row = record.toRow();
        SQLite::Statement insert(db, insertStatementFor("INSERT OR REPLACE", "photo_presentation", row));
        bindRow(insert, row);
        insert.exec();
        if (seenEntries.insert(entry).second) entriesWithLayout.push_back(entry);
      }
      // Checks each entry as it now stands in the database, where imported layout rows may sit
      // beside earlier ones. The queries see the uncommitted rows, and a refusal still undoes the
      // whole import.
      for (const std::string& entry : entriesWithLayout) {
        Photos photos;
        SQLite::Statement photoRows(db, "SELECT * FROM photos WHERE plant_id=?");
        photoRows.bind(1, entry);
        while (photoRows.executeStep()) photos.push_back(Photo::fromRow(SqlRow::read(photoRows)));
        Presentations rows;
        // The join leaves out layout rows whose photograph was removed above.
        SQLite::Statement layoutRows(
            db, "SELECT m.* FROM photo_presentation m INNER JOIN photos p ON p.id=m.photo_id WHERE p.plant_id=?");
        layoutRows.bind(1, entry);
        while (layoutRows.executeStep()) rows.push_back(PhotoPresentation::fromRow(SqlRow::read(layoutRows)));
        PhotoPresentationTransfer::validate(photos, rows);
        bundle::insertAudit(db, entry, "photo-presentation-import", now, "Restored approved photograph presentation");
      }
    }
    faultPoint("bundle-apply-commit");
    transaction.commit();
  });
  stagedFiles.keep();
  // Counts entries only; photographs added to an otherwise identical entry do not show in the
  // result.
  return int(applied.size());
}

}  // namespace hvl
