/*
 * Checks mount selection, device naming and usage sums against made-up /proc files under a
 * temporary root. A test writes the mount table with Mounts and passes in a usage lookup that
 * answers from a map and records each path asked for, so it can check which mounts were counted as
 * well as the result. The last two tests need no fixture: one is pure text handling, the other
 * asks the real file system.
 */
#include "internal/system/disk.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"

namespace zerla::system {
namespace {

// Makes ext4 and vfat the device-backed types; mounts of type proc or overlay are filtered out.
constexpr const char* kFilesystems = "nodev\tsysfs\nnodev\tproc\nnodev\toverlay\n\text4\n\tvfat\n";

class DiskTest : public ::testing::Test {
 protected:
  void Mounts(const std::string& mounts) {
    dir_.WriteFile("proc/filesystems", kFilesystems);
    dir_.WriteFile("proc/mounts", mounts);
  }
  // Usage by mount point; every call is recorded.
  DiskUsageFn Usage(std::map<std::string, DiskUsage> by_mount) {
    // The map is captured by value, so the returned function outlives the argument. A path outside
    // the map is an error, so counting an unexpected mount fails the test instead of adding zero.
    return [this, by_mount](const std::string& path) -> base::Result<DiskUsage> {
      asked_.push_back(path);
      auto it = by_mount.find(path);
      if (it == by_mount.end()) return std::unexpected(base::Error("no such mount " + path));
      return it->second;
    };
  }

  // Must be declared before root_, which is built from its path and has to be destroyed first.
  base::testing::TempDir dir_;
  base::ScopedFsRoot root_{dir_.Path()};
  std::vector<std::string> asked_;
};

TEST_F(DiskTest, SumsEveryPartitionOfTheRootsCard) {
  Mounts(
      "/dev/mmcblk0p2 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/mmcblk0p1 /boot/firm\\040ware vfat rw 0 0\n"
      "/dev/sda1 /media/usb ext4 rw 0 0\n");
  auto base_device = baseDevice("/");
  ASSERT_TRUE(base_device.has_value()) << base_device.error().Message();
  EXPECT_EQ(*base_device, "/dev/mmcblk0");
  Fact got = DiskPercentWith("/", Usage({{"/", {.total = 300, .used = 60}},
                                         {"/boot/firm ware", {.total = 100, .used = 100}},
                                         {"/media/usb", {.total = 1000, .used = 0}}}));
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(got.text, "40");  // (60 + 100) of (300 + 100); the USB disk is another device
  // The second path is asked for with a plain space, so the octal escape was decoded before the
  // lookup. The order is that of the mount table.
  EXPECT_EQ(asked_, (std::vector<std::string>{"/", "/boot/firm ware"}));
}

TEST_F(DiskTest, RootOutsideEveryDevicePartitionCountsAlone) {
  // A root on an overlay: no device partition holds "/", so no base device is known.
  Mounts(
      "/dev/root /rom ext4 ro 0 0\n"
      "overlayfs:/overlay / overlay rw 0 0\n"
      "/dev/sda1 /mnt/data ext4 rw 0 0\n");
  auto base_device = baseDevice("/");
  ASSERT_TRUE(base_device.has_value()) << base_device.error().Message();
  EXPECT_FALSE(base_device->has_value());
  // The other two mounts have figures only to expose a wrong sum: adding them would give 1035 of
  // 1110, or 93, instead of 25.
  Fact got = DiskPercentWith("/", Usage({{"/", {.total = 100, .used = 25}},
                                         {"/rom", {.total = 10, .used = 10}},
                                         {"/mnt/data", {.total = 1000, .used = 1000}}}));
  EXPECT_EQ(got.text, "25");
  EXPECT_EQ(asked_, (std::vector<std::string>{"/"}));
}

TEST_F(DiskTest, LongestMountPrefixAndItsFailures) {
  Mounts("/dev/sda2 / ext4 rw 0 0\n/dev/nvme0n1p1 /srv ext4 rw 0 0\n");
  // Cleans to "/srv/data", which both "/" and "/srv" prefix. The longer mount wins although it is
  // listed second.
  auto base_device = baseDevice("/srv//data/./x/..");
  ASSERT_TRUE(base_device.has_value()) << base_device.error().Message();
  EXPECT_EQ(*base_device, "/dev/nvme0n1");

  // A successful lookup with a zero total must end as an error, not as a division by zero.
  Fact zero = DiskPercentWith("/srv/data", Usage({{"/srv", {.total = 0, .used = 0}}}));
  EXPECT_EQ(zero.text, "0");
  ASSERT_TRUE(zero.error.has_value());
  EXPECT_EQ(zero.error->Message(), "total disk space is zero");

  // With an empty map the lookup itself fails, and that failure must reach the caller.
  Fact failed = DiskPercentWith("/srv/data", Usage({}));
  EXPECT_EQ(failed.text, "0");
  EXPECT_TRUE(failed.error.has_value());
}

TEST_F(DiskTest, PartitionNumberIsCutFromTheDevice) {
  // The rule looks at the text alone: trailing digits go, along with a "p" right before them, but
  // at least one character stays. Names without trailing digits are unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/sda12", "/dev/sda"},
      {"/dev/mmcblk0p2", "/dev/mmcblk0"},
      {"/dev/nvme0n1p1", "/dev/nvme0n1"},
      {"/dev/root", "/dev/root"},
      {"/dev/mmcblk0", "/dev/mmcblk"},
      {"7", "7"},
      {"p12", "p"},
  };
  for (const auto& [device, want] : cases) {
    Mounts(std::string(device) + " / ext4 rw 0 0\n");
    auto got = baseDevice("/");
    ASSERT_TRUE(got.has_value() && got->has_value()) << device;
    EXPECT_EQ(**got, want) << device;
  }
}

TEST(CleanPathTest, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(DiskUsageTest, RealFileSystem) {
  Fact total = GetDiskTotal("/");
  EXPECT_FALSE(total.error.has_value());
  // A failed lookup gives "0", not "0.00", so the error is checked separately; "0.00" would mean a
  // size that rounds to nothing.
  EXPECT_NE(total.text, "0.00");
  Fact missing = GetDiskTotal("/no/such/path");
  EXPECT_EQ(missing.text, "0");
  EXPECT_TRUE(missing.error.has_value());
}

}  // namespace
}  // namespace zerla::system
