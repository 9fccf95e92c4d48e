/*
 * Checks the two naming rules with given inputs and then once through uname of the machine that
 * runs the tests. Cases that depend on /etc/os-release write it below a temporary file-system
 * root, so the host's own distribution does not affect them.
 */
#include "internal/system/platform.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"

namespace zerla::system {
namespace {

TEST(PlatformTest, ArchitectureTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"i686", "i386"},         {"armel", "arm32v5"},
      {"armv7l", "arm32v7"},    {"x86_64", "amd64"},
      {"aarch64", "arm64v8"},   {"ppc64le", "ppc64le"},
      {"mips64el", "mips64le"}, {"riscv64", "riscv64"},
      {"sparc64", ""},          {"", ""},
  };
  for (const auto& [machine, want] : cases) EXPECT_EQ(ArchitectureFor(machine), want) << machine;
  // Unlike the table above, this depends on the host: it fails on a machine type that
  // ArchitectureFor does not know.
  EXPECT_FALSE(GetArchitecture().empty()) << "this test host's machine type is not in the table";
}

TEST(PlatformTest, ArmhfDependsOnTheDistribution) {
  struct Case {
    const char* name;
    std::optional<std::string> os_release;
    const char* want;
  };
  // Without any "ID=" in the first 512 bytes the result is arm32v6. The 600 fill characters push
  // the ID line past that limit, so "debian" is not seen. A quoted ID is compared with its quotes
  // and so does not match raspbian.
  const Case cases[] = {
      {"no os-release", std::nullopt, "arm32v6"},
      {"raspbian", "PRETTY_NAME=\"Raspbian\"\nID=raspbian\nID_LIKE=debian\n", "arm32v6"},
      {"alpine with spaces", "NAME=Alpine\nID=  alpine \n", "arm32v6"},
      {"debian", "NAME=Debian\nID=debian\n", "arm32v7"},
      {"quoted id", "ID=\"raspbian\"\n", "arm32v7"},
      {"only VERSION_ID", "NAME=x\nVERSION_ID=12\n", "arm32v7"},
      {"no ID= at all", "NAME=x\n", "arm32v6"},
      {"ID past the first 512 bytes", std::string(600, '#') + "\nID=debian\n", "arm32v6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that the "no os-release" case and its successors never see
    // a file left by another.
    base::testing::TempDir dir;
    base::ScopedFsRoot root(dir.Path());
    if (c.os_release) dir.WriteFile("etc/os-release", *c.os_release);
    EXPECT_EQ(ArchitectureFor("armhf"), c.want);
  }
}

TEST(PlatformTest, OperatingSystemNames) {
  struct Case {
    const char* os;
    const char* platform;
    const char* want;
  };
  // The platform name matches in any case; the system names are given in lower case, as GetOS
  // passes them.
  const Case cases[] = {
      {"windows", "", "Windows"},      {"darwin", "", "macOS"},
      {"linux", "OpenWrt", "OpenWrt"}, {"linux", "OPENWRT", "OpenWrt"},
      {"linux", "debian", "Linux"},    {"freebsd", "", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OSNameFor(c.os, c.platform), c.want) << c.os << " " << c.platform;
  }

  base::testing::TempDir dir;
  base::ScopedFsRoot root(dir.Path());
  // The quotes around the ID must be removed on this path. The expected text also needs a host
  // whose uname reports Linux.
  dir.WriteFile("etc/os-release", "NAME=\"OpenWrt\"\nID=\"openwrt\"\n");
  Fact os = GetOS();
  EXPECT_EQ(os.text, "OpenWrt");
  EXPECT_FALSE(os.error.has_value());
}

}  // namespace
}  // namespace zerla::system
