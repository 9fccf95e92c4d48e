/*
 * Checks that fixed paths follow a temporary root and return afterwards, that concurrent readers
 * see a complete root, and that TempDir cleans up after itself. Roots are process-wide, so each
 * change is held in a scope that ends within its test.
 */
#include "base/fs_root.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace base {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FsRootTest, FixedPathsMoveBelowATemporaryRootAndBack) {
  EXPECT_EQ(FsRoot(), "/");
  EXPECT_EQ(Path("/etc/zerla-agent"), "/etc/zerla-agent");

  testing::TempDir tmp;
  tmp.WriteFile("etc/os-release", "ID=openwrt\n");
  {
    ScopedFsRoot root(tmp.Path() + "/");  // a trailing slash must not double up
    EXPECT_EQ(FsRoot(), tmp.Path());
    EXPECT_EQ(Path("/etc/zerla-agent"), tmp.Path() + "/etc/zerla-agent");
    EXPECT_EQ(ReadAll(Path("/etc/os-release")), "ID=openwrt\n");
    {
      // The inner root replaces the outer one instead of being appended to it; it lies below tmp
      // because Join() built it that way.
      ScopedFsRoot inner(tmp.Join("inner"));
      EXPECT_EQ(Path("/proc/net/route"), tmp.Path() + "/inner/proc/net/route");
    }
    EXPECT_EQ(Path("/var/log"), tmp.Path() + "/var/log");
  }
  EXPECT_EQ(Path("/tmp/run/zerla-agent"), "/tmp/run/zerla-agent");
}

TEST(FsRootTest, ReadersOnOtherThreadsSeeWholeRoots) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string p = Path("/sys");
      // "/sys" is a valid sight too, since each round of the loop below puts "/" back before the
      // next begins. Anything else would be a mix of two roots.
      if (p != "/sys" && p != "/tmp/zerla-root-a/sys" && p != "/tmp/zerla-root-b/sys") ++torn;
    }
  });
  for (int i = 0; i < 2'000; ++i) {
    ScopedFsRoot root(i % 2 == 0 ? "/tmp/zerla-root-a" : "/tmp/zerla-root-b");
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(TempDirTest, RemovesItselfWithItsContents) {
  // Declared outside the block so that the path can still be checked once the directory object is
  // gone.
  std::string path;
  {
    testing::TempDir tmp;
    path = tmp.Path();
    const std::string file = tmp.WriteFile("a/b/c.txt", "x");
    EXPECT_EQ(file, path + "/a/b/c.txt");
    EXPECT_EQ(ReadAll(file), "x");
    EXPECT_EQ(tmp.Join("/a"), path + "/a");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace base
