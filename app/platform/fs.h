#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Renames without ever replacing an existing target, then flushes both folders.
// FileSystemError (EEXIST when the target exists).
void moveNoReplace(const fs::path& from, const fs::path& to);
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

// Free bytes on the volume that holds the path.
std::optional<uint64_t> freeSpace(const fs::path& path);

}  // namespace hvl::platform
