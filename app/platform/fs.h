#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/platform/file_identity.h"

namespace hvl::platform {

namespace fs = std::filesystem;

// The kind of a path examined without following links, also when it is written
// with a trailing "/" (which names only a directory).
enum class EntryKind { absent, file, directory, link, other };

EntryKind kindOf(const fs::path& path);
// Nothing at all at the path (a dangling link counts as present).
bool isAbsent(const fs::path& path);

// Absolute, lexically normal, without a trailing separator.
fs::path absoluteNormal(const fs::path& path);
// Every link resolved (realpath); none when the path does not resolve.
std::optional<fs::path> resolvedPath(const fs::path& path);
// The resolved path equals the absolute normal path (nothing along it is a link).
bool resolvesToItself(const fs::path& path);
// Equality of the absolute normal forms (case-sensitive, as the platform is).
bool samePath(const fs::path& a, const fs::path& b);
// `inner` lies strictly below `outer` (both compared in absolute normal form).
bool isWithin(const fs::path& outer, const fs::path& inner);

// Size of a regular file (lstat); none when it is not one.
std::optional<uint64_t> regularFileSize(const fs::path& path);

// Creates a new file (never opens an existing one or a link), writes all bytes
// and flushes the file and its folder. FileSystemError on failure; a partly
// written file is removed again.
void createExclusive(const fs::path& path, std::string_view bytes);
// Flushes a folder's entries to disk.
void flushDirectory(const fs::path& dir);
// Flushes many regular files (never through a link): the writes of all of
// them are started first, then each is waited for, so the disk takes them in
// one pass instead of one round trip per file.
void flushFiles(const std::vector<fs::path>& files);
// Starts writing a regular file's dirty pages to the disk without waiting,
// so a later flush of it has less to wait for; only a hint, nothing fails.
void startWriteback(const fs::path& file);
// Renames without ever replacing an existing target, then flushes both folders.
// FileSystemError (EEXIST when the target exists).
void moveNoReplace(const fs::path& from, const fs::path& to);
// Renames without ever replacing an existing target and leaves the folders'
// flush to the caller (flushDirectory), so many renames into one folder can
// share one flush. FileSystemError (EEXIST when the target exists).
void moveNoReplaceUnflushed(const fs::path& from, const fs::path& to);
// Unlinks every plain file below a folder on up to `threads` threads, each
// through a descriptor of the folder holding it; folders are opened without
// following links, so nothing outside the tree is reached even when an entry
// is swapped for a link meanwhile. Folders, links and whatever could not be
// unlinked stay for the caller's removal; nothing fails.
void unlinkPlainFilesBelow(const fs::path& folder, size_t threads);
// Creates one folder (not its parents) and flushes its parent.
void createDirectory(const fs::path& dir);

// Opens a regular file for reading, never through a final link and never
// waiting: a FIFO or device in the file's place fails at once instead of
// blocking the open. The descriptor (blocking again) belongs to the caller.
// FileSystemError "Cannot open file" or "Not a regular file".
int openRegularFile(const fs::path& path);

// Reads a whole regular file without following a final link; FileSystemError
// when it is not one, cannot be read or exceeds maxBytes.
std::string readFile(const fs::path& path, uint64_t maxBytes = UINT64_MAX);
// A marker: a regular file (not a link) of at most maxBytes; none otherwise.
std::optional<std::string> readMarker(const fs::path& path, uint64_t maxBytes = 1024);

// Crash-safe publication of a record: exclusive temporary name, write, flush,
// read back, no-replace move, folder flush. An existing final name fails with
// StateError("<what> requires recovery."). The temporary name is the final
// name plus `suffix` (".pending" unless given).
void publishRecord(const fs::path& finalPath, std::string_view bytes, std::string_view what,
                   std::string_view suffix = ".pending");

// Names in a folder (no "." or ".."), sorted.
std::vector<std::string> listNames(const fs::path& dir);

// A folder opened to look at its entries relative to it, which spares a walk
// of its whole path per entry. Never through a final link; the descriptor
// (-1 when the folder cannot be opened) belongs to the caller.
int openFolder(const fs::path& dir);
// Names in an open folder (no "." or ".."), sorted; the descriptor is left
// as it was. `shownAs` names the folder in errors.
std::vector<std::string> listNames(int folder, const fs::path& shownAs);
// The identity of a regular file in an open folder, as regularFileIdentity
// reads it (no link followed); none for any other kind or a missing entry.
std::optional<FileIdentity> regularFileIdentityAt(int folder, const std::string& name);
// The identity of the regular file behind a descriptor; none for any other kind.
std::optional<FileIdentity> regularFileIdentityOf(int fd);

// Watches open files for a write or truncation, or for their times, mode or
// links being set, under whatever name they have meanwhile (a rename alone is
// no change). One watcher serves many files in turn: closing one costs the
// kernel a grace period of some milliseconds.
class ChangeWatcher {
 public:
  ChangeWatcher();
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Starts watching the file behind the descriptor; -1 when it cannot.
  int watch(int fd);
  // Whether the file changed since its watch began, or the watch is -1; the
  // watch ends.
  bool changedSince(int watch);
  // The same, and the watch goes on: several watches may live at once, each
  // told apart from the others' events.
  bool changedYet(int watch);
  // Ends a watch; -1 is none.
  void end(int watch);

 private:
  void _drain();
  int _events = -1;
  std::unordered_set<int> _live;
  std::unordered_set<int> _changed;
};

// How long before a read a file's modification and change times must lie, so
// that any write after the read is sure to move them and the file's identity
// tells it. File systems that stamp with the kernel's coarse clock at
// nanosecond granularity (ext4, XFS, Btrfs, tmpfs, F2FS) move them within one
// tick of that clock; times without a fraction of a second (FAT, small ext4
// inodes) may stay for two seconds; any other file system gets 100 ms.
int64_t settleNs(const fs::path& file, const FileIdentity& identity);

// Free bytes on the volume that holds the path.
std::optional<uint64_t> freeSpace(const fs::path& path);

}  // namespace hvl::platform
