/*
 * Tells which mounted volume holds a folder, what file system it has and how much space is free.
 * The folder is resolved first, then matched against the parsed mount table, and the free space is
 * asked for that same resolved path. The probe that can stand in for statvfs is shared by the
 * whole process and guarded by one mutex.
 */
#include "app/platform/volume.h"

#include <sys/statvfs.h>

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/platform/fs.h"

namespace hvl::platform {
namespace fs = std::filesystem;
namespace {

// Hold this for every use of probe(), which hands out a reference to the shared object.
std::mutex probeLock;
FreeSpaceProbe& probe() {
  static FreeSpaceProbe current;
  return current;
}

// The table writes space, tab, new line and backslash as \040, \011, \012, \134.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Three digits must follow, and a first digit of at most 3 keeps the value within a byte: \040
    // gives 0*64 + 4*8 + 0 = 32, a space. Anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += char((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Whether `inner` is `outer` or lies below it, element by element.
bool holds(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole elements are compared, so /mnt/data does not hold /mnt/database.
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

bool onSystemDrive(const fs::path& path) { return path.is_absolute(); }

std::optional<uint64_t> volumeFreeBytes(const fs::path& folder) {
  {
    std::lock_guard lock(probeLock);
    // The probe runs under the lock, so it must not call back into this function or the setter.
    if (probe()) return probe()(folder);
  }
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // Blocks times block size, widened first: 1,000 blocks of 4,096 are 4,096,000 bytes.
  return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

FreeSpaceProbe setFreeSpaceProbeForTesting(FreeSpaceProbe next) {
  std::lock_guard lock(probeLock);
  FreeSpaceProbe previous = std::move(probe());
  probe() = std::move(next);
  return previous;
}

std::vector<MountEntry> parseMountTable(std::string_view text) {
  std::vector<MountEntry> table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, mountPoint, type;
    if (!(fields >> source >> mountPoint >> type)) continue;
    if (source.front() == '#') continue;
    // Decoded only after the split, since a decoded space would break the field in two.
    table.push_back(MountEntry{unescape(source), unescape(mountPoint), unescape(type)});
  }
  return table;
}

std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& table, const fs::path& resolved) {
  std::optional<MountEntry> best;
  size_t bestDepth = 0;
  for (const MountEntry& entry : table) {
    const fs::path point = fs::path(entry.mountPoint).lexically_normal();
    if (!point.is_absolute() || !holds(point, resolved)) continue;
    size_t depth = 0;
    for (const auto& part : point)
      if (!part.empty()) ++depth;
    // The root counts as 1 and /mnt/data as 3, so the latter wins for /mnt/data/x.
    if (!best || depth >= bestDepth) {
      best = entry;
      bestDepth = depth;
    }
  }
  return best;
}

bool isFixedFileSystem(std::string_view type) {
  static constexpr std::array<std::string_view, 17> fixed = {
      "ext2", "ext3", "ext4",  "xfs",   "btrfs", "f2fs",  "jfs",     "reiserfs", "bcachefs",
      "zfs",  "vfat", "msdos", "exfat", "ntfs",  "ntfs3", "hfsplus", "overlay"};
  for (std::string_view name : fixed)
    if (type == name) return true;
  return false;
}

namespace {

std::optional<MountEntry> systemMountHolding(const fs::path& resolved) {
  std::ifstream in("/proc/self/mounts");
  std::stringstream text;
  // A table that cannot be opened gives empty text and so no mount.
  text << in.rdbuf();
  return mountHolding(parseMountTable(text.str()), resolved);
}

}  // namespace

std::optional<VolumeSpace> volumeSpace(const fs::path& folder) {
  const std::optional<fs::path> resolved = resolvedPath(folder);
  if (!resolved) return std::nullopt;
  const std::optional<MountEntry> mount = systemMountHolding(*resolved);
  const std::optional<uint64_t> free = mount ? volumeFreeBytes(*resolved) : std::nullopt;
  if (!free) return std::nullopt;
  return VolumeSpace{mount->type, isFixedFileSystem(mount->type), *free};
}

FixedVolumeSpace fixedVolumeSpace(const fs::path& folder) {
  const std::optional<fs::path> resolved = resolvedPath(folder);
  if (!resolved) return {};
  const std::optional<MountEntry> mount = systemMountHolding(*resolved);
  if (!mount || !isFixedFileSystem(mount->type)) return {};
  // An unreadable free space still reports a fixed volume here, where volumeSpace would answer
  // none.
  return FixedVolumeSpace{true, volumeFreeBytes(*resolved)};
}

}  // namespace hvl::platform
