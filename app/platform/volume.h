#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvl::platform {

// "Drive C" of the Windows paths: the one file tree that holds the system root
// (HVL_SYSTEM_ROOT, where the fixed C:\ locations live), so every absolute
// path counts as "on drive C".
bool onSystemDrive(const std::filesystem::path& path);

// Free bytes for an unprivileged writer on the volume that holds the folder
// (statvfs); none when the volume cannot be asked.
std::optional<uint64_t> volumeFreeBytes(const std::filesystem::path& folder);

// Tests stand in for the free space of a volume (the budget's refusals need a
// full disk); an empty probe restores statvfs. Returns the previous probe.
using FreeSpaceProbe = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
FreeSpaceProbe setFreeSpaceProbeForTesting(FreeSpaceProbe probe);

// One line of the mount table (/proc/self/mounts), octal escapes decoded.
struct MountEntry {
  std::string source;
  std::string mountPoint;
  std::string type;
};
std::vector<MountEntry> parseMountTable(std::string_view text);
// The mount that holds an absolute, resolved path: the longest mount point
// above it, the later of two equal ones (it hides the earlier).
std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& table, const std::filesystem::path& resolved);
// A local fixed disk: a block-device file system (or the overlay of a
// container's root over one). Network, FUSE and memory file systems are not.
bool isFixedFileSystem(std::string_view type);

// The volume that holds a folder, as the mount table and statvfs tell it.
struct VolumeSpace {
  std::string fileSystem;  // the mount table's type: "ext4", "nfs4", "fuse.sshfs", ...
  bool fixed = false;      // isFixedFileSystem(fileSystem)
  uint64_t freeBytes = 0;  // available to unprivileged writers
};
// None when the folder does not resolve, no mount holds it or its free space
// cannot be read.
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& folder);

// The free space of the local fixed volume that holds a folder.
struct FixedVolumeSpace {
  bool fixed = false;                 // false: the volume is not a fixed disk
  std::optional<uint64_t> freeBytes;  // none: the free space could not be read
};
FixedVolumeSpace fixedVolumeSpace(const std::filesystem::path& folder);

}  // namespace hvl::platform
