/*
 * Copies photographs from a library into a ledger folder under their digests and records each in
 * media.sqlite. Staging has two steps: copy puts a verified file in place, and record then writes
 * its row, so a row is made only from a finished copy. The digests found while reading a copy back
 * are kept with a watch on the file, and verifiedChunks hands them out while the file is provably
 * unchanged. Renames are not flushed one by one; flushStaged makes the gathered copies durable
 * together. After close, the public steps that need the database refuse to run.
 */
#include "app/publication/media_ledger.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <memory>
#include <optional>
#include <regex>

#include "app/base/errors.h"
#include "app/base/sha256.h"
#include "app/base/text.h"
#include "app/platform/fault.h"
#include "app/platform/file_descriptor.h"
#include "app/platform/file_hash.h"
#include "app/platform/folders.h"
#include "app/platform/fs.h"
#include "app/publication/file_backed_outbox.h"
#include "app/publication/staged_file.h"
#include "app/sync/library_sync_record.h"

namespace hvl {

using platform::EntryKind;

namespace {

// The checks keep an upload offset between 0 and the file's size. upload_id is unique but may be
// null, and SQLite lets many rows hold null, so photographs without an upload do not collide.
const char* kMediaTable =
    "CREATE TABLE IF NOT EXISTS media(photo_id TEXT PRIMARY KEY,filename TEXT NOT NULL,digest TEXT NOT NULL,"
    "bytes INTEGER NOT NULL CHECK(bytes > 0),offset INTEGER NOT NULL DEFAULT 0,request_id TEXT NOT NULL UNIQUE,"
    "upload_id TEXT UNIQUE,CHECK(offset >= 0 AND offset <= bytes))";

bool plainDirectory(const fs::path& dir) {
  return platform::kindOf(dir) == EntryKind::directory && platform::resolvesToItself(dir);
}

bool plainFile(const fs::path& file) {
  return platform::kindOf(file) == EntryKind::file && platform::resolvesToItself(file);
}

// Directly in the system temporary folder under the given prefix; every
// absolute path counts as lying on drive C here.
bool inTemporaryFolder(const fs::path& folder, const char* prefix) {
  const fs::path normal = platform::absoluteNormal(folder);
  return platform::samePath(normal.parent_path(), platform::systemTemporaryFolder()) &&
         text::startsWith(normal.filename().string(), prefix);
}

// A marker that cannot be read gives false, the same as one with another text; white space around
// the text is ignored.
bool markerHolds(const fs::path& marker, std::string_view text) {
  auto content = platform::readMarker(marker, 1024);
  return content && text::trim(*content) == text;
}

bool matches(const std::string& value, const char* pattern) { return std::regex_match(value, std::regex(pattern)); }

bool isStagedName(const std::string& name) {
  // The pattern admits no slash, so the name stays within its folder. It also demands at least one
  // character and is tested first, which back() needs. "a.jpg" passes, "a/b.jpg" and "a." do not.
  return matches(name, "^[A-Za-z0-9_.-]{1,255}$") && name != "." && name != ".." && name.back() != '.';
}

// The new copy's bytes: created exclusively, never through a link. Its
// writes start on their way to the disk as soon as it is written; the ledger
// waits for them once for all its new copies (flushStaged).
class PartialFile {
 public:
  explicit PartialFile(const fs::path& path) : _path(path) {
    _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Saved at once, before another call can overwrite errno. It means something only when
    // created() is false.
    _error = errno;
  }
  ~PartialFile() {
    // Closes the descriptor when an exception leaves the copy half done; after
    // startWritebackAndClose it is already -1.
    if (_fd >= 0) ::close(_fd);
  }
  bool created() const { return _fd >= 0; }
  int error() const { return _error; }
  void write(const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(_fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw FileSystemError("Cannot write file", _path.string(), errno);
      // A write may take only part of the bytes, so the loop goes on from where it stopped; an
      // interrupted one is simply tried again.
      done += size_t(n);
    }
  }
  void startWritebackAndClose() {
    // Only a hint: the flush of the ledger's new copies makes them durable.
    ::sync_file_range(_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    int fd = _fd;
    // Cleared before the close, so the destructor does not close the number a second time when
    // this close fails and throws.
    _fd = -1;
    if (::close(fd) != 0) throw FileSystemError("Cannot close file", _path.string(), errno);
  }

 private:
  fs::path _path;
  int _fd = -1;
  int _error = 0;
};

}  // namespace

// What a file holds: its digest, the digests of its chunks of `chunkBytes`,
// the identity it kept while it was read (none when it moved meanwhile), and
// a watch on it from before the read.
struct MediaLedger::ReadBack {
  std::string sha256;
  int64_t chunkBytes = 0;
  std::vector<std::string> chunks;
  std::optional<platform::FileIdentity> identity;
  int watch = -1;

  // The file now at `name` is this one, untouched since it was read: a
  // rename moves only its change time, which is why the watch is needed.
  // The watch goes on.
  bool stillHolds(platform::ChangeWatcher& watcher, const std::optional<platform::FileIdentity>& name) const {
    // Device and inode tell that it is the same file and not an equal one put in its place; size
    // and modification time tell that it was not visibly rewritten.
    const bool same = identity && name && name->device == identity->device && name->inode == identity->inode &&
                      name->size == identity->size && name->modifiedNs == identity->modifiedNs;
    // The caller has already taken the name's identity when the watch is asked, so a change
    // between the two steps is still noticed.
    return !watcher.changedYet(watch) && same;
  }
};

namespace {

using ReadBack = MediaLedger::ReadBack;

// A file of one chunk has the whole digest for its chunk, so only longer
// files hash their chunks beside the whole.
ReadBack readBack(const fs::path& file, platform::ChangeWatcher& watcher, int64_t chunkBytes) {
  const platform::FileDescriptor fd(platform::openRegularFile(file));
  // The watch starts before the identity is taken and the first byte is read, which leaves no gap
  // in which a change would go unseen.
  ReadBack read{std::string(), chunkBytes, {}, std::nullopt, watcher.watch(fd.get())};
  const std::optional<platform::FileIdentity> before = platform::regularFileIdentityOf(fd.get());
  const bool oneChunk = before && before->size <= chunkBytes;
  auto chunk = std::make_unique<Sha256>();
  int64_t inChunk = 0;
  read.sha256 = digestOpenFile(fd.get(), file, [&](const char* bytes, size_t size) {
                  if (oneChunk) return;
                  while (size > 0) {
                    // A block from the reader may cross a chunk border. With 1000000 bytes already
                    // in a chunk of 1048576, a block of 65536 is split: 48576 bytes finish this
                    // chunk and 16960 begin the next.
                    const size_t piece = size_t(std::min<int64_t>(chunkBytes - inChunk, int64_t(size)));
                    chunk->update(bytes, piece);
                    bytes += piece;
                    size -= piece;
                    inChunk += int64_t(piece);
                    if (inChunk == chunkBytes) {
                      read.chunks.push_back(chunk->finishHex());
                      chunk = std::make_unique<Sha256>();
                      inChunk = 0;
                    }
                  }
                }).sha256;
  if (oneChunk)
    read.chunks.push_back(read.sha256);
  else if (inChunk > 0)
    read.chunks.push_back(chunk->finishHex());
  const std::optional<platform::FileIdentity> after = platform::regularFileIdentityOf(fd.get());
  // The identity is kept only when it was the same before and after the read. Without it
  // stillHolds is false, so the digests cannot be reused.
  if (before && after && *before == *after) read.identity = after;
  return read;
}

// Each kept read-back holds an inotify watch, which all programs of the user
// share: past this many the chunks are read again instead.
constexpr size_t kKeptReadBacks = 512;

}  // namespace

MediaLedger::MediaLedger(fs::path folder, std::unique_ptr<SQLite::Database> db)
    : _folder(std::move(folder)), _db(std::move(db)), _watcher(std::make_unique<platform::ChangeWatcher>()) {}

MediaLedger::~MediaLedger() = default;

void MediaLedger::_guard() const {
  need(inTemporaryFolder(_folder, folderPrefix), "Only disposable streaming fixtures are supported");
  need(plainDirectory(_folder), "Unsafe media directory");
  need(plainFile(_folder / markerName), "Unsafe media file");
  need(markerHolds(_folder / markerName, markerText), "Streaming fixture marker differs");
}

void MediaLedger::_check() const {
  // Comes first, because the database and the watcher are gone once the ledger is closed.
  need(!_closed, "Media ledger is closed");
  _guard();
  need(plainDirectory(mediaFolder()), "Unsafe media directory");
}

std::unique_ptr<MediaLedger> MediaLedger::open(const fs::path& folder) {
  std::unique_ptr<MediaLedger> ledger(new MediaLedger(platform::absoluteNormal(folder), nullptr));
  // Uses _guard and not _check, since the media folder may not exist yet; it is created just
  // below, once the marker has proved the folder to be a ledger.
  ledger->_guard();
  const fs::path media = ledger->mediaFolder();
  if (platform::isAbsent(media)) platform::createDirectory(media);
  need(plainDirectory(media), "Unsafe media directory");
  const fs::path database = ledger->_folder / "media.sqlite";
  // SQLite opens these names by itself, so a link or other odd entry at any of them is refused
  // beforehand. The empty suffix covers the database itself.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const fs::path file(database.string() + suffix);
    need(platform::isAbsent(file) || plainFile(file), "Unsafe media file");
  }
  try {
    auto db = std::make_unique<SQLite::Database>(database.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec("PRAGMA journal_mode=DELETE");
    db->exec("PRAGMA synchronous=FULL");
    db->exec(kMediaTable);
    SQLite::Statement check(*db, "PRAGMA integrity_check");
    // A sound database answers with the single row "ok"; any other first row is the description of
    // a problem.
    need(check.executeStep() && check.getColumn(0).getString() == "ok", "Media ledger integrity check failed");
    check.reset();
    ledger->_db = std::move(db);
  } catch (const SQLite::Exception&) {
    // Every SQLite error on opening, a table that cannot be created included, is reported under
    // the same message as a failed check.
    throw StateError("Media ledger integrity check failed");
  }
  return ledger;
}

std::string MediaLedger::hashFile(const fs::path& file) {
  need(plainFile(file), "Unsafe media file");
  return sha256File(file);
}

std::string MediaLedger::hashFile(const fs::path& file, InspectionCache* run) {
  need(plainFile(file), "Unsafe media file");
  return InspectionCache::digestInRun(run, file.string());
}

LedgerMedia MediaLedger::stage(const std::string& digest, const std::string& fileName, const std::string& photoId,
                               const fs::path& library) {
  return record(copy(digest, fileName, photoId, library));
}

// Leaves the database alone: the returned identity and size are what record needs to write the
// row. A new copy goes through a .partial name, so the digest's name appears only once the content
// has been verified.
MediaLedger::CopiedMedia MediaLedger::copy(const std::string& digest, const std::string& fileName,
                                           const std::string& photoId, const fs::path& library) {
  _check();
  need(inTemporaryFolder(library, "TVN_X12_"), "Source must be a disposable application fixture");
  need(plainDirectory(library), "Unsafe media directory");
  const fs::path marker = library / "X12_DISPOSABLE_ONLY.txt";
  need(plainFile(marker), "Unsafe media file");
  need(markerHolds(marker, "TVN_X12_DISPOSABLE_STORAGE_MAINTENANCE_V1"), "Source application marker differs");
  // The file name and the digest both become parts of paths below, so their characters are limited
  // before any path is built from them.
  need(matches(photoId, "^[A-Za-z0-9_-]{1,128}$") && isStagedName(fileName) && matches(digest, "^[a-f0-9]{64}$"),
       "Invalid publication media identity");
  need(plainDirectory(library / "photos"), "Unsafe media directory");
  const fs::path source = library / "photos" / fileName;
  need(plainFile(source), "Unsafe media file");
  const auto size = platform::regularFileSize(source);
  need(size && *size >= 1 && *size <= uint64_t(maxPhotoBytes), "Individual photograph exceeds protocol bounds");

  // The source is hashed from the very bytes the copy is written from, and
  // the copy is read back once; that read also stands for the check of the
  // copy under its final name while the name still holds the same file.
  const fs::path target = mediaFolder() / digest;
  std::optional<ReadBack> verified;
  // With the target absent a new copy is made and read back. With it present nothing is written:
  // the source is hashed, and the target is hashed in full further down.
  if (platform::isAbsent(target)) {
    const fs::path partial(target.string() + ".partial");
    {
      PartialFile copy(partial);
      if (!copy.created()) {
        // A source with the wrong digest is reported as such even when the copy could not be
        // created; only for a right one is the creation error thrown. An existing .partial is such
        // an error, as the file is created exclusively.
        need(hashFile(source) == digest, "Source photograph digest differs");
        throw FileSystemError("Cannot create file", partial.string(), copy.error());
      }
      faultPoint("ledger.stage.partial-created");
      StagedFile in(source);
      Sha256 read;
      std::unique_ptr<char[]> block(new char[kFileHashBlockBytes]);
      for (int64_t offset = 0; offset < int64_t(*size);) {
        const size_t length = size_t(std::min<int64_t>(int64_t(kFileHashBlockBytes), int64_t(*size) - offset));
        // The loop reads exactly the size measured before, and a short read means the source
        // shrank. The single byte asked for after the loop finds the opposite case, a source that
        // grew.
        need(in.read(block.get(), length) == length, "Source photograph truncated during staging");
        read.update(block.get(), length);
        copy.write(block.get(), length);
        offset += int64_t(length);
      }
      need(in.read(block.get(), 1) == 0, "Source photograph grew during staging");
      copy.startWritebackAndClose();
      if (read.finishHex() != digest) {
        // Refused as before any copy: nothing of it is left.
        ::unlink(partial.c_str());
        throw StateError("Source photograph digest differs");
      }
    }
    faultPoint("ledger.stage.partial-written");
    // Reads the written file again instead of relying on the digest of the source bytes, so a
    // fault in writing would show before the rename.
    verified = readBack(partial, *_watcher, FileBackedOutbox::chunkBytes);
    need(verified->identity && uint64_t(verified->identity->size) == *size && verified->sha256 == digest,
         "Staged media failed integrity verification");
    need(platform::isAbsent(target), "Media destination appeared unexpectedly");
    platform::moveNoReplaceUnflushed(partial, target);
    // Remembered only after the move has succeeded, so the list names files that exist under their
    // final names.
    _unflushed.push_back(target);
    faultPoint("ledger.stage.renamed");
  } else {
    need(hashFile(source) == digest, "Source photograph digest differs");
  }
  need(plainFile(target), "Unsafe media file");
  const std::optional<platform::FileIdentity> found = platform::regularFileIdentity(target);
  // True only for a copy made in this call whose name still holds the file that was read back.
  // Then the full hash of the target below can be skipped.
  const bool known = verified && verified->stillHolds(*_watcher, found);
  // Ends the watch of a read-back that will not be kept, as watches are a limited resource; those
  // in _kept go on until the ledger closes.
  if (verified && (!known || _kept.size() >= kKeptReadBacks)) _watcher->end(verified->watch);
  need(found && uint64_t(found->size) == *size && (known || sha256File(target) == digest),
       "Existing staged media differs");
  if (known && _kept.size() < kKeptReadBacks) _kept.emplace(target.string(), std::make_unique<ReadBack>(*verified));
  return CopiedMedia{digest, fileName, photoId, int64_t(*size)};
}

LedgerMedia MediaLedger::record(const CopiedMedia& copied) {
  _check();
  const auto& [digest, fileName, photoId, size] = copied;
  // Derived from the photograph alone, so staging it again gives the same id. The hashed text has
  // the form prefix:photoId:digest:size, and since copy admits no colon in a photoId or digest,
  // two different photographs cannot produce the same text.
  const std::string requestId = sha256Hex("X18B_MEDIA_V1:" + photoId + ":" + digest + ":" + std::to_string(size));
  SQLite::Statement existing(*_db, "SELECT filename,digest,bytes,request_id FROM media WHERE photo_id=?");
  existing.bind(1, photoId);
  // An equal row is left as it is, its offset and upload_id included, so a repeated stage does not
  // restart an upload. A row that differs in any compared column is refused and not overwritten.
  if (existing.executeStep()) {
    const bool same = existing.getColumn(0).getString() == fileName && existing.getColumn(1).getString() == digest &&
                      existing.getColumn(2).getInt64() == size && existing.getColumn(3).getString() == requestId;
    need(same, "Pending photograph identity cannot be replaced");
  } else {
    SQLite::Statement insert(*_db,
                             "INSERT INTO media(photo_id,filename,digest,bytes,offset,request_id) VALUES(?,?,?,?,0,?)");
    insert.bind(1, photoId);
    insert.bind(2, fileName);
    insert.bind(3, digest);
    insert.bind(4, size);
    insert.bind(5, requestId);
    insert.exec();
    faultPoint("ledger.stage.recorded");
  }
  // Ends the read before get runs its own query on the same connection.
  existing.reset();
  return get(photoId);
}

LedgerMedia MediaLedger::get(const std::string& photoId) {
  _check();
  SQLite::Statement row(*_db, "SELECT filename,digest,bytes,upload_id FROM media WHERE photo_id=?");
  row.bind(1, photoId);
  need(row.executeStep(), "Unknown media identity");
  // SQLite columns accept values of other types than declared, so the stored types are tested
  // before the getters convert them silently.
  const bool typed = row.getColumn(0).isText() && row.getColumn(1).isText() && row.getColumn(2).isInteger() &&
                     (row.getColumn(3).isNull() || row.getColumn(3).isText());
  need(typed, "Invalid media ledger record");
  LedgerMedia media{row.getColumn(0).getString(), row.getColumn(1).getString(), row.getColumn(2).getInt64()};
  need(!row.executeStep(), "Unknown media identity");
  return media;
}

// Returns nothing, instead of throwing, whenever the kept digests cannot vouch for the file; the
// caller then reads and hashes the file itself.
std::optional<std::vector<std::string>> MediaLedger::verifiedChunks(const fs::path& file, const std::string& digest,
                                                                    int64_t chunkBytes) {
  if (_closed) return std::nullopt;
  const auto kept = _kept.find(platform::absoluteNormal(file).string());
  if (kept == _kept.end()) return std::nullopt;
  const ReadBack& read = *kept->second;
  if (read.sha256 != digest || read.chunkBytes != chunkBytes || !read.identity) return std::nullopt;
  const int64_t size = read.identity->size;
  // The division rounds up: 2500000 bytes with chunks of 1048576 give (2500000 + 1048575) /
  // 1048576 = 3. Another count would shift or drop rows in the caller, which derives offsets from
  // the index.
  if (int64_t(read.chunks.size()) != (size + chunkBytes - 1) / chunkBytes) return std::nullopt;
  // Comes last, so the proof that the file is unchanged is as fresh as possible when the digests
  // are handed out.
  if (!read.stillHolds(*_watcher, platform::regularFileIdentity(file))) return std::nullopt;
  return read.chunks;
}

void MediaLedger::flushStaged() {
  if (_unflushed.empty()) return;
  // The contents are flushed before the directory that names them, so a name made durable here
  // does not stand for unwritten bytes. The list is cleared only after both calls, and a flush
  // that throws can be repeated for the same files.
  platform::flushFiles(_unflushed);
  platform::flushDirectory(mediaFolder());
  _unflushed.clear();
}

// May be called again without effect. It does not flush new copies; that is left to flushStaged.
// The read-backs go before the watcher, because the watch numbers they hold mean nothing without
// it.
void MediaLedger::close() {
  if (_closed) return;
  _closed = true;
  _db.reset();
  _kept.clear();
  _watcher.reset();
}

}  // namespace hvl
