/*
 * Checks how a path is traced to the mount that holds it, and how that mount's file system type
 * decides whether the storage counts as fixed. The lookup runs on a mount table given as text, so
 * those results don't depend on the machine; the free space test uses a real temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/platform/volume.h"
#include "tests/support/temp_home.h"

namespace hvl {
namespace {

namespace fs = std::filesystem;
using platform::MountEntry;

// Each line gives source, mount point, type, options and two numbers. Order matters, because /data
// appears twice.
const char* kTable =
    "proc /proc proc rw,relatime 0 0\n"
    "/dev/vda / ext4 rw,relatime 0 0\n"
    "tmpfs /tmp tmpfs rw,nosuid 0 0\n"
    "/dev/vdb1 /tmp/disk xfs rw 0 0\n"
    "nas:/export /mnt/nas nfs4 rw,vers=4.2 0 0\n"
    "//server/share /mnt/smb cifs rw 0 0\n"
    "sshfs#me@host: /home/me/remote fuse.sshfs rw 0 0\n"
    "/dev/fuse /media/phone fuse rw 0 0\n"
    "/dev/sdc1 /media/My\\040Stick vfat rw 0 0\n"
    "overlay /var/lib/box overlay rw,lowerdir=/a 0 0\n"
    "/dev/sdd1 /data btrfs rw 0 0\n"
    "tmpfs /data ramfs rw 0 0\n";

TEST(Volume, TheMountHoldingAPathDecidesWhetherItIsFixed) {
  const std::vector<MountEntry> table = platform::parseMountTable(kTable);
  ASSERT_EQ(table.size(), 12u);
  // The table writes a space in a mount point as the octal escape \040, which parsing must undo
  // for paths to match.
  EXPECT_EQ(table[8].mountPoint, "/media/My Stick");
  struct Case {
    std::string path;
    std::string mountPoint;
    bool fixed;
  };
  // /tmp/disk/TVN_X17_STAGE_a lies under /, /tmp and /tmp/disk, and the deepest one wins.
  const std::vector<Case> cases = {
      {"/home/me/library", "/", true},
      {"/tmp/x", "/tmp", false},  // memory file system
      {"/tmp/disk/TVN_X17_STAGE_a", "/tmp/disk", true},
      {"/tmp/diskette", "/tmp", false},       // a mount point is matched by whole elements
      {"/mnt/nas/stage", "/mnt/nas", false},  // network
      {"/mnt/smb", "/mnt/smb", false},
      {"/home/me/remote/s", "/home/me/remote", false},  // FUSE
      {"/media/phone/DCIM", "/media/phone", false},
      {"/media/My Stick/s", "/media/My Stick", true},
      {"/var/lib/box/root", "/var/lib/box", true},
      {"/data/x", "/data", false},  // the later mount hides the earlier one
  };
  for (const Case& c : cases) {
    const auto mount = platform::mountHolding(table, c.path);
    // Stops the test on an empty result, since the next lines dereference it.
    ASSERT_TRUE(mount) << c.path;
    EXPECT_EQ(mount->mountPoint, c.mountPoint) << c.path;
    EXPECT_EQ(platform::isFixedFileSystem(mount->type), c.fixed) << c.path;
  }
  // Without a root entry in the table, a path outside /mnt has no holding mount.
  EXPECT_FALSE(platform::mountHolding(platform::parseMountTable("nas:/x /mnt nfs rw 0 0\n"), "/home"));
}

TEST(Volume, FreeSpaceOfARealFolder) {
  test::TempDir dir;
  EXPECT_TRUE(platform::volumeFreeBytes(dir.path()).has_value());
  EXPECT_FALSE(platform::volumeFreeBytes(dir / "missing").has_value());
  // A folder that can't be examined is reported as not fixed.
  EXPECT_FALSE(platform::fixedVolumeSpace(dir / "missing").fixed);
  EXPECT_TRUE(platform::onSystemDrive(dir.path()));
  EXPECT_FALSE(platform::onSystemDrive("relative/path"));
}

}  // namespace
}  // namespace hvl
