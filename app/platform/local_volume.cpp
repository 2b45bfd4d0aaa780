#include "app/platform/local_volume.h"

#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>

namespace hvl::platform {
namespace {

// Mount points escape space, tab, newline and backslash as octal.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(char(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// `inner` equals `outer` or lies below it, component by component.
bool under(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last element of a path with a trailing "/"
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

bool isFixedFileSystem(const std::string& type) {
  static const std::set<std::string> local = {"ext2", "ext3",  "ext4", "xfs",   "btrfs",    "f2fs",   "jfs", "reiserfs",
                                              "vfat", "exfat", "ntfs", "ntfs3", "bcachefs", "nilfs2", "zfs", "hfsplus"};
  return local.count(type) > 0;
}

std::optional<VolumeSpace> volumeSpace(const std::filesystem::path& folder) {
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts) return std::nullopt;
  std::optional<std::string> type;
  size_t longest = 0;
  std::string line;
  while (std::getline(mounts, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fileSystem;
    if (!(tail >> fileSystem)) continue;
    std::filesystem::path mountPoint(unescapeMountField(point));
    size_t depth = std::distance(mountPoint.begin(), mountPoint.end());
    // Later lines are mounted over earlier ones at the same point.
    if (under(mountPoint, folder) && depth >= longest) {
      longest = depth;
      type = fileSystem;
    }
  }
  if (!type) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return VolumeSpace{*type, isFixedFileSystem(*type), uint64_t(info.f_bavail) * uint64_t(info.f_frsize)};
}

}  // namespace hvl::platform
