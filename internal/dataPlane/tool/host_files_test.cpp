/*
 * Runs the ARP, resolver and forwarding functions against a temporary directory tree instead of
 * the real host. The fixture makes that directory the file-system root while a test runs, so the
 * fixed absolute paths inside the functions resolve below it. Tests seed and inspect the same
 * files through Write and Read, and a file is absent until a test creates it.
 */
#include "internal/dataPlane/tool/host_files.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"

namespace zerla::tool {
namespace {

class HostFilesTest : public ::testing::Test {
 protected:
  // The redirection ends in TearDown, before tmp_ and its directory go away.
  void SetUp() override { root_.emplace(tmp_.Path()); }
  void TearDown() override { root_.reset(); }

  // Dropping the leading slash turns "/etc/resolv.conf" into a path relative to the temporary
  // directory, so `fixed` must not be empty.
  void Write(std::string_view fixed, std::string_view content) {
    (void)tmp_.WriteFile(fixed.substr(1), content);
  }
  // A file that cannot be opened gives nullopt, which keeps "absent" apart from "present but
  // empty"; the backup checks depend on that.
  std::optional<std::string> Read(std::string_view fixed) {
    std::ifstream in(tmp_.Join(fixed.substr(1)));
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  base::testing::TempDir tmp_;
  std::optional<base::ScopedFsRoot> root_;
};

TEST_F(HostFilesTest, ArpTableSkipsTheHeadingAndShortLinesAndTheLaterLineWins) {
  EXPECT_TRUE(MACToIP().empty()) << "no file, no entries";
  EXPECT_TRUE(IPToMAC().empty());
  // The second row has three fields and is dropped. Rows .10 and .12 share a hardware address, so
  // .12 replaces .10 by MAC while both stay by IP. The tab and the unterminated last row must
  // parse like the others.
  Write("/proc/net/arp",
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.10     0x1         0x2         aa:bb:cc:dd:ee:01     *        br-lan\n"
        "192.168.1.11 0x1 0x2\n"
        "192.168.1.12\t0x1  0x2    aa:bb:cc:dd:ee:01     *        br-lan\n"
        "192.168.1.13     0x1         0x2         aa:bb:cc:dd:ee:03     *        br-lan");
  EXPECT_EQ(MACToIP(), (std::map<std::string, std::string>{{"aa:bb:cc:dd:ee:01", "192.168.1.12"},
                                                           {"aa:bb:cc:dd:ee:03", "192.168.1.13"}}));
  EXPECT_EQ(IPToMAC(), (std::map<std::string, std::string>{{"192.168.1.10", "aa:bb:cc:dd:ee:01"},
                                                           {"192.168.1.12", "aa:bb:cc:dd:ee:01"},
                                                           {"192.168.1.13", "aa:bb:cc:dd:ee:03"}}));
}

TEST_F(HostFilesTest, ResolverSwitchKeepsTheFirstFileAndPutsItBack) {
  const std::string original = "nameserver 127.0.0.53\nsearch lan\n";
  Write("/etc/resolv.conf", original);
  ASSERT_TRUE(ModifyReslovConf("10.0.0.1").has_value());
  EXPECT_EQ(Read("/etc/resolv.conf"), "nameserver 10.0.0.1\n");
  EXPECT_EQ(Read("/etc/resolv-zerla-agernt.conf.buk"), original);
  EXPECT_EQ(std::filesystem::status(tmp_.Join("etc/resolv.conf")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));

  ASSERT_TRUE(ModifyReslovConf("10.0.0.2").has_value());
  EXPECT_EQ(Read("/etc/resolv.conf"), "nameserver 10.0.0.2\n");
  EXPECT_EQ(Read("/etc/resolv-zerla-agernt.conf.buk"), original) << "the backup is kept";

  ASSERT_TRUE(ModifyReslovConf("").has_value());
  EXPECT_EQ(Read("/etc/resolv.conf"), original);
  EXPECT_FALSE(Read("/etc/resolv-zerla-agernt.conf.buk").has_value());
  ASSERT_TRUE(ModifyReslovConf("").has_value());
  EXPECT_EQ(Read("/etc/resolv.conf"), original);
}

TEST_F(HostFilesTest, OnlyADottedIpv4ServerIsWritten) {
  const std::string original = "nameserver 127.0.0.53\n";
  Write("/etc/resolv.conf", original);
  for (const char* bad : {"10.0.0.1\nsearch x", "10.0.0.1 ", "dns.example", "::1", "10.0.0"}) {
    SCOPED_TRACE(bad);
    auto refused = ModifyReslovConf(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("invalid DNS server"));
  }
  // Checked after all five refusals, so a single one that wrote either file would show here.
  EXPECT_EQ(Read("/etc/resolv.conf"), original);
  EXPECT_FALSE(Read("/etc/resolv-zerla-agernt.conf.buk").has_value());
}

TEST_F(HostFilesTest, ResolverFileThatIsALinkStaysALink) {
  Write("/tmp/resolv.conf.auto", "nameserver 192.168.1.1\n");
  std::filesystem::create_directories(tmp_.Join("etc"));
  std::filesystem::create_symlink(tmp_.Join("tmp/resolv.conf.auto"), tmp_.Join("etc/resolv.conf"));
  // Both the switch and the restore have to write through the link; replacing the path by a rename
  // would leave a regular file.
  ASSERT_TRUE(ModifyReslovConf("10.0.0.1").has_value());
  ASSERT_TRUE(ModifyReslovConf("").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_.Join("etc/resolv.conf")));
  EXPECT_EQ(Read("/tmp/resolv.conf.auto"), "nameserver 192.168.1.1\n");
}

TEST_F(HostFilesTest, ForwardingNeedsItsProcFile) {
  // The open must fail here rather than create the file.
  auto missing = EnableIPForwarding();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("failed to open ip_forward file: "));
  // The seed is two bytes long. Writing "1" without truncating changes the first and leaves the
  // newline, hence "1\n" below.
  Write("/proc/sys/net/ipv4/ip_forward", "0\n");
  ASSERT_TRUE(EnableIPForwarding().has_value());
  EXPECT_EQ(Read("/proc/sys/net/ipv4/ip_forward"), "1\n") << "one byte written over the first";
}

}  // namespace
}  // namespace zerla::tool
