// The merge half of the large-library import: a fresh copy of the live
// generation receives the selected incoming entries, their photographs and
// their presentation, on a connection of its own.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "app/base/errors.h"
#include "app/base/text.h"
#include "app/bundles/bundle_format.h"
#include "app/bundles/bundle_rows.h"
#include "app/bundles/file_backed_import.h"
#include "app/core/storage.h"
#include "app/platform/fault.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/platform/streamed_file.h"
#include "app/platform/token.h"
#include "app/platform/volume.h"
#include "app/sync/disk_budget.h"

namespace hvl {
namespace fs = std::filesystem;

namespace {

// Photographs move through one buffer of this size, so a large picture is not held in memory
// whole.
constexpr size_t kCopyBlock = 1048576;

// The guard runs first, so a link or a missing file is refused before its size counts. The size is
// capped at the int64_t maximum, because a larger unsigned value would turn negative in the cast
// and shrink the totals built from it.
int64_t sizeOf(const fs::path& file) {
  FileBackedImport::_importFile(file);
  const std::optional<uint64_t> size = platform::regularFileSize(file);
  needFormat(size.has_value(), "Import file missing or linked");
  return int64_t(std::min<uint64_t>(*size, uint64_t(std::numeric_limits<int64_t>::max())));
}

// Owns one descriptor and closes it on leaving the scope, also when a check throws halfway through
// a copy; -1 means nothing was opened. Keep it a plain local: a copied Source would close the same
// descriptor twice.
struct Source {
  int fd = -1;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `size` bytes; fewer only at the end of the file.
size_t readFully(int fd, char* into, size_t size, const fs::path& file) {
  // One read may deliver less than was asked even in the middle of a file, so the loop goes on
  // until the block is full or the file ends.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, size - done);
    // A read interrupted by a signal has delivered nothing, so the same request is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileSystemError("Cannot read the imported photograph.", file.string(), errno);
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

// Copies exactly `bytes` bytes of the extracted file into a new target and
// flushes it; the extracted file must hold no more and no less.
void copyPhotograph(const fs::path& from, const fs::path& to, int64_t bytes) {
  Source source;
  // O_NOFOLLOW makes the open fail when the name has become a link since the file was inspected.
  source.fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source.fd < 0) throw FileSystemError("Cannot open the imported photograph.", from.string(), errno);
  platform::StreamedFile target(to);
  std::string buffer(kCopyBlock, '\0');
  int64_t left = bytes;
  while (left > 0) {
    // The last block is cut to what is left: 2500000 bytes are read as 1048576, 1048576 and
    // 402848.
    const size_t want = size_t(std::min<int64_t>(left, int64_t(kCopyBlock)));
    const size_t got = readFully(source.fd, buffer.data(), want, from);
    // A short block means the file now holds less than the inspection counted.
    needFormat(got == want, "Imported photograph truncated");
    target.append(std::string_view(buffer.data(), got));
    left -= int64_t(got);
  }
  // After the expected bytes the next read must meet the end of the file, so one byte more is
  // enough to show growth. For a photograph of 0 bytes the loop is skipped and this probe is the
  // whole check.
  char extra = 0;
  needFormat(readFully(source.fd, &extra, 1, from) == 0, "Imported photograph grew");
  target.finishWriting();
  faultPoint("import.photo.copied");
  target.flushAndClose();
}

// Takes the text from the last dot on: "a.b.jpg" gives ".jpg", and a name without a dot gives an
// empty string.
std::string extensionWithDot(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(dot);
}

// The group's layout after an import: the incoming rows in their order, then
// the group's other photographs as the stored layout places them; a row
// keeps its time when neither its place nor its primary flag moved.
Presentations mergedLayout(const Presentations& stored, const Photos& group,
                           const std::map<std::string, PhotoPresentation>& incoming, int64_t now) {
  const Presentations base = PhotoPresentationLayout::reconcile(stored, group, now);
  Presentations incomingRows;
  // Walking the group, not the incoming map, leaves out incoming rows for photographs of other
  // groups.
  for (const Photo& photo : group) {
    const auto found = incoming.find(photo.id());
    if (found != incoming.end()) incomingRows.push_back(found->second);
  }
  // With nothing incoming for this group the reconciled layout stands, and none of its rows gets a
  // new time below.
  if (incomingRows.empty()) return base;
  // Rows with equal display_order keep the order of the group, because the sort is stable.
  std::stable_sort(
      incomingRows.begin(), incomingRows.end(),
      [](const PhotoPresentation& a, const PhotoPresentation& b) { return a.display_order < b.display_order; });
  // With base A, B, C and incoming C at 0 and A at 1, the result is C, A, B.
  Presentations ordered = incomingRows;
  for (const PhotoPresentation& row : base)
    if (!incoming.contains(row.photo_id)) ordered.push_back(row);
  // The primary photograph is taken from the incoming rows alone, so a flag on a row that comes
  // from the base is dropped. If several incoming rows carry the flag, the last in display order
  // wins.
  std::string primary;
  for (const PhotoPresentation& row : incomingRows)
    if (row.is_primary) primary = row.photo_id;
  // The map points into base, which must stay alive and unchanged until the loop below is done.
  std::unordered_map<std::string, const PhotoPresentation*> before;
  for (const PhotoPresentation& row : base) before.emplace(row.photo_id, &row);
  Presentations result;
  for (size_t i = 0; i < ordered.size(); ++i) {
    PhotoPresentation row;
    row.photo_id = ordered[i].photo_id;
    // Places are numbered again from 0, which closes gaps and removes duplicates in the incoming
    // numbers.
    row.display_order = int64_t(i);
    row.is_primary = row.photo_id == primary;
    const auto was = before.find(row.photo_id);
    const bool unchanged = was != before.end() && was->second->display_order == row.display_order &&
                           was->second->is_primary == row.is_primary;
    // The time in the incoming row is not used: a row has either its time from the base or the
    // time of this import.
    row.updated_at = unchanged ? was->second->updated_at : now;
    result.push_back(row);
  }
  return result;
}

}  // namespace

int64_t FileBackedImport::_importAvailableSpace() {
  // The workspace's own volume stands in for the system drive's free space.
  const std::optional<uint64_t> free = platform::volumeFreeBytes(platform::systemTemporaryFolder());
  // An unknown amount of free space is a refusal; it is not taken for zero or for enough.
  needFormat(free.has_value(), "Unable to determine import disk capacity");
  return int64_t(std::min<uint64_t>(*free, uint64_t(std::numeric_limits<int64_t>::max())));
}

int64_t FileBackedImport::_importExistingBytes(PlantStorage& storage) {
  const fs::path root = storage.root();
  int64_t total = sizeOf(root / "plants.sqlite");
  const fs::path photos = root / "photos";
  _importDirectory(photos);
  // Each name in the folder goes through the file guard, so a subfolder or a link among the
  // photographs stops the import here.
  for (const std::string& name : platform::listNames(photos)) total += sizeOf(photos / name);
  // SQLite keeps these sidecars only at times, so absence is tested first; sizeOf would refuse a
  // missing file. A link is not absent and still meets the guard.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path sidecar = root / (std::string("plants.sqlite") + suffix);
    if (platform::kindOf(sidecar) != platform::EntryKind::absent) total += sizeOf(sidecar);
  }
  return total;
}

FileImportPreview FileBackedImport::_reinspect(PlantStorage& storage, const FileImportPreview& approved,
                                               const char* changed, const char* mediaChanged) {
  FileImportPreview fresh = inspectDisposableFileBackup(storage, approved.root);
  // The counts are compared before the loop below, which indexes both lists with the same
  // position.
  needFormat(fresh.manifestSha256 == approved.manifestSha256 &&
                 fresh.inspectionFingerprint == approved.inspectionFingerprint &&
                 fresh.photos.size() == approved.photos.size() && fresh.mediaBytes == approved.mediaBytes,
             changed);
  for (size_t i = 0; i < fresh.photos.size(); ++i)
    needFormat(fresh.photos[i].sha256 == approved.photos[i].sha256 && fresh.photos[i].bytes == approved.photos[i].bytes,
               mediaChanged);
  return fresh;
}

LibraryCandidate FileBackedImport::prepareDisposableFileImport(PlantStorage& storage, const fs::path& importRoot,
                                                               const std::set<std::string>& approvedIds,
                                                               const FileImportPreview& approved) {
  // From here on the fresh inspection is used and the caller's preview is left aside, so the merge
  // works from what was just read from disk.
  const FileImportPreview preview =
      _reinspect(storage, approved, "Approved import preview changed", "Approved import media changed");
  const std::unordered_set<std::string> overwrites(preview.overwriteIds.begin(), preview.overwriteIds.end());
  // An approval for an id the library does not hold is refused, not ignored, since it cannot
  // belong to this preview.
  for (const std::string& id : approvedIds) needFormat(overwrites.contains(id), "Unknown overwrite approval");
  // Space is checked before the copy is made, so a full volume is noticed while nothing has been
  // written yet.
  DiskBudget::requireAvailable(_importAvailableSpace(),
                               DiskBudget::requiredBytes(_importExistingBytes(storage), preview.mediaBytes));

  const LibraryCandidate copy = CandidateMaterialization::materializeDisposableApplicationCandidate(
      storage, preview.inspectionFingerprint, importRoot);
  const fs::path photoDir = copy.directory / "photos";
  _importDirectory(photoDir);

  // These pointers lead into preview.plants, which is constant and outlives them.
  std::vector<const Plant*> selected;
  std::unordered_set<std::string> selectedIds;
  // If the library holds A and B, the bundle brings A, B and C, and only A is approved, then A and
  // C are selected and B stays as it is, photographs included.
  for (const Plant& plant : preview.plants)
    if (!overwrites.contains(plant.id) || approvedIds.contains(plant.id)) {
      selected.push_back(&plant);
      selectedIds.insert(plant.id);
    }

  {
    // The enclosing block closes this connection before the copy is fingerprinted at the end.
    SQLite::Database db((copy.directory / "plants.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW);
    // SQLite sets this for each connection and ignores it inside a transaction, so it has to come
    // before the transaction starts.
    db.exec("PRAGMA foreign_keys=ON");

    std::unordered_map<std::string, Photo> rows;
    {
      SQLite::Statement read(db, "SELECT * FROM photos");
      while (read.executeStep()) {
        Photo photo = Photo::fromRow(SqlRow::read(read));
        rows.emplace(photo.id(), std::move(photo));
      }
    }
    // Names are compared in lower case, and several rows may name one file, hence the multimap.
    std::unordered_multimap<std::string, std::string> rowIdsByName;
    for (const auto& [id, photo] : rows) rowIdsByName.emplace(text::asciiLower(photo.file_name()), id);
    // Filled from the folder and not from the rows, so a file that no row names still blocks its
    // name.
    std::unordered_set<std::string> inUse;
    for (const std::string& name : platform::listNames(photoDir)) inUse.insert(text::asciiLower(name));

    std::vector<Photo> kept;
    // Files are written before the transaction opens, so a committed row does not point to a
    // photograph still to be copied.
    for (const FileImportPhoto& incoming : preview.photos) {
      const Photo& record = incoming.photo;
      if (!selectedIds.contains(record.plant_id())) continue;
      const auto existing = rows.find(record.id());
      // The rows are written by id, so without this check an incoming photograph could take over
      // the row of another plant.
      needFormat(existing == rows.end() || existing->second.plant_id() == record.plant_id(),
                 "Incoming photograph identity belongs to another plant");

      std::string target = record.file_name();
      const std::string lower = text::asciiLower(target);
      if (inUse.contains(lower)) {
        const fs::path present = photoDir / target;
        _importFile(present);
        bool namedByAnother = false;
        const auto [from, to] = rowIdsByName.equal_range(lower);
        for (auto it = from; it != to; ++it) namedByAnother = namedByAnother || it->second != record.id();
        // The cheap tests come first: the present file is hashed only when no other row names it
        // and its size already matches.
        if (!namedByAnother && platform::regularFileSize(present) == std::optional<uint64_t>(incoming.bytes) &&
            _importHash(present) == incoming.sha256) {
          // The very file is already in the copy: its row is all that changes.
          kept.emplace_back(record.id(), record.plant_id(), record.category(), target, record.updated_at(),
                            record.credit(), record.source());
          continue;
        }
        // The name is taken by a different picture or by another row, so the newcomer gets a fresh
        // name and the present file is left alone. "leaf.jpg" becomes "import_", a token and
        // ".jpg".
        target = "import_" + newToken() + extensionWithDot(record.file_name());
      }
      const std::string targetLower = text::asciiLower(target);
      needFormat(bundle::isPhotoFileName(target) && target.size() <= 255 && !inUse.contains(targetLower),
                 "Unsafe or duplicate import output filename");
      // Reserving the name now makes a later incoming photograph with the same name take the
      // branch for occupied names instead of writing over this file.
      inUse.insert(targetLower);

      const fs::path output = photoDir / target;
      copyPhotograph(incoming.file, output, incoming.bytes);
      // Hashing the output proves the copy; hashing the source again shows that it did not change
      // since the inspection.
      needFormat(platform::regularFileSize(output) == std::optional<uint64_t>(incoming.bytes) &&
                     _importHash(output) == incoming.sha256 && _importHash(incoming.file) == incoming.sha256,
                 "Imported photograph digest differs");
      kept.emplace_back(record.id(), record.plant_id(), record.category(), target, record.updated_at(), record.credit(),
                        record.source());
    }
    // Flushing the folder makes the new names themselves durable before rows that refer to them
    // are committed.
    platform::flushDirectory(photoDir);

    const int64_t now = systemClock().now();
    // An exception before the commit rolls the rows back, though photographs already written stay
    // in the copy's folder.
    SQLite::Transaction transaction(db);
    // Entries go in before their photographs, so a new photograph finds its plant already present.
    for (const Plant* plant : selected) {
      bundle::upsertById(db, "plants", plant->toRow(), plant->id);
      bundle::insertAudit(db, plant->id, "file-backed-import", now, plant->updated_by);
    }
    // Nothing is deleted here: photographs an overwritten entry already had, and the bundle does
    // not name, stay with it.
    for (const Photo& photo : kept) bundle::upsertById(db, "photos", photo.toRow(), photo.id());

    // Without an incoming presentation and without the table, the copy is left without one.
    bool hasTable = false;
    {
      SQLite::Statement table(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='photo_presentation'");
      hasTable = table.executeStep();
    }
    if (preview.presentation || hasTable) {
      db.exec(PhotoPresentationStore::kCreateTable);
      std::map<std::string, PhotoPresentation> incoming;
      if (preview.presentation)
        for (const PhotoPresentation& row : *preview.presentation) incoming.emplace(row.photo_id, row);
      // Selected entries are laid out again even when the bundle brings no presentation, because
      // new photographs may need a place in an existing layout.
      for (const Plant* plant : selected) {
        Photos photos;
        {
          // Read inside the transaction after the writes above, so old and new photographs of the
          // plant both appear.
          SQLite::Statement read(db, "SELECT * FROM photos WHERE plant_id=?");
          read.bind(1, plant->id);
          while (read.executeStep()) photos.push_back(Photo::fromRow(SqlRow::read(read)));
        }
        Presentations stored;
        {
          SQLite::Statement read(
              db, "SELECT m.* FROM photo_presentation m INNER JOIN photos p ON p.id=m.photo_id WHERE p.plant_id=?");
          read.bind(1, plant->id);
          while (read.executeStep()) stored.push_back(PhotoPresentation::fromRow(SqlRow::read(read)));
        }
        // Groups by category, in the order of their first photograph.
        std::vector<std::string> order;
        // The map sorts by category name, so the separate order list keeps the sequence in which
        // categories first appear.
        std::map<std::string, Photos> groups;
        for (const Photo& photo : photos) {
          if (!groups.contains(photo.category())) order.push_back(photo.category());
          groups[photo.category()].push_back(photo);
        }
        Presentations layout;
        for (const std::string& category : order) {
          const Photos& group = groups[category];
          Presentations groupStored;
          for (const Photo& photo : group)
            for (const PhotoPresentation& row : stored)
              if (row.photo_id == photo.id()) groupStored.push_back(row);
          for (PhotoPresentation& row : mergedLayout(groupStored, group, incoming, now)) layout.push_back(row);
        }
        // The layout is checked for the whole plant, not group by group, before its first row is
        // written.
        for (const PhotoPresentation& row : PhotoPresentationTransfer::validate(photos, layout)) {
          const SqlRow values = row.toRow();
          SQLite::Statement write(db, insertStatementFor("INSERT OR REPLACE", "photo_presentation", values));
          bindRow(write, values);
          write.exec();
        }
        if (preview.presentation)
          bundle::insertAudit(db, plant->id, "file-backed-presentation-import", now,
                              "Merged approved photograph presentation");
      }
    }
    faultPoint("import.merge.commit");
    transaction.commit();

    needFormat(bundle::databaseSound(db), "Imported candidate integrity differs");
    // Covers the photographs that came with the live copy as well as the imported ones: each row
    // must name a plain file that is present.
    SQLite::Statement names(db, "SELECT file_name FROM photos");
    while (names.executeStep()) {
      const std::string name = names.getColumn(0).getString();
      needFormat(bundle::isPhotoFileName(name) && name.size() <= 255, "Unsafe imported photograph reference");
      _importFile(photoDir / name);
    }
  }
  // The merge changed both database and folder, so the fingerprint is taken again from the
  // finished copy.
  return ImportedGeneration::fingerprintDisposableImportedCandidate(storage, copy);
}

}  // namespace hvl
