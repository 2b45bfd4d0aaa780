#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace hvl::platform {

// The volume that holds a folder, as the mount table and statvfs tell it.
struct VolumeSpace {
  std::string fileSystem;  // the mount table's type: "ext4", "nfs4", "fuse.sshfs", ...
  bool fixed = false;      // a local block-device file system (not network, FUSE, tmpfs, ...)
  uint64_t freeBytes = 0;  // available to unprivileged writers
};

// None when the mount table cannot be read, names no mount above the folder,
// or statvfs fails.
std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& folder);

// The file-system types taken as a local fixed disk.
bool isFixedFileSystem(const std::string& type);

}  // namespace hvl::platform
