/*
 * Runs SystemCheck against small shell scripts that take the place of iptables and ipset, and
 * compares the printed text and the success flag with what each case expects. The fixture points
 * PATH and the file-system root into one temporary directory, and a single table-driven test swaps
 * the scripts between cases.
 */
#include "internal/system/system_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"

namespace zerla::system {
namespace {

// "$*" joins the arguments with spaces, so the listing succeeds only with exactly these arguments
// in this order. A changed command line ends in exit 2 and fails the cases that expect success.
constexpr const char* kIptablesWorks = R"sh(#!/bin/sh
[ "$1" = "--version" ] && { echo "iptables v1.8.9 (nf_tables)"; exit 0; }
[ "$*" = "-t filter -S INPUT --wait" ] && { echo "-P INPUT ACCEPT"; exit 0; }
exit 2
)sh";
// Passes the version step but fails the listing, which is the only route to the advice text.
constexpr const char* kIptablesCannotList = R"sh(#!/bin/sh
[ "$1" = "--version" ] && { echo "iptables v1.8.9 (nf_tables)"; exit 0; }
echo "iptables: Failed to initialize nft: Protocol not supported" >&2
exit 1
)sh";
// Fails on every call, --version included, so the check ends before the listing and prints no
// advice.
constexpr const char* kIptablesBroken = "#!/bin/sh\nexit 126\n";
constexpr const char* kIpsetWorks = "#!/bin/sh\n[ \"$1\" = version ] && echo ipset v7.17\n";
constexpr const char* kIpsetBroken = "#!/bin/sh\necho 'Kernel error' >&2\nexit 1\n";

constexpr const char* kAdvice =
    "It seems there is an issue with iptables. You may need to switch to iptables-legacy.\n"
    "To do this, run the following commands:\n"
    "\n"
    "    sudo update-alternatives --set iptables /usr/sbin/iptables-legacy\n"
    "    sudo update-alternatives --set ip6tables /usr/sbin/ip6tables-legacy\n"
    "\n";
constexpr const char* kIpsetWarning = "Warning: ipset is not installed or not working correctly.\n";
constexpr const char* kCompleted = "system_check completed.\n\n";

// Fake programs in a directory that is the whole PATH; the sbin directories are moved below the
// temporary root, so the host's real tools are out of reach.
class SystemCheckTest : public ::testing::Test {
 protected:
  SystemCheckTest() {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", dir_.Join("bin").c_str(), 1);
    std::filesystem::create_directories(dir_.Join("bin"));
  }
  ~SystemCheckTest() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
  }
  void Program(const std::string& name, const char* script) {
    std::string path = dir_.WriteFile("bin/" + name, script);
    // The owner's execute bit is what lets the script be started as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  base::testing::TempDir dir_;
  // Declared after dir_ because its initialiser reads dir_.Path(); it is also destroyed first,
  // while the directory still exists.
  base::ScopedFsRoot root_{dir_.Path()};
  std::optional<std::string> saved_path_;
};

TEST_F(SystemCheckTest, AdviceAndWarningLines) {
  struct Case {
    const char* name;
    const char* iptables;  // nullptr: not installed
    const char* ipset;
    std::string output;
    bool fails;
  };
  const Case cases[] = {
      {"all tools work", kIptablesWorks, kIpsetWorks, kCompleted, false},
      {"no ipset", kIptablesWorks, nullptr, std::string(kIpsetWarning) + kCompleted, false},
      {"ipset fails", kIptablesWorks, kIpsetBroken, std::string(kIpsetWarning) + kCompleted, false},
      {"iptables cannot list", kIptablesCannotList, kIpsetWorks, kAdvice, true},
      {"iptables does not run", kIptablesBroken, kIpsetWorks, "", true},
      {"no iptables", nullptr, kIpsetWorks, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so scripts of the previous case must go; removing an absent
    // file is no error here.
    std::filesystem::remove(dir_.Join("bin/iptables"));
    std::filesystem::remove(dir_.Join("bin/ipset"));
    if (c.iptables) Program("iptables", c.iptables);
    if (c.ipset) Program("ipset", c.ipset);
    std::ostringstream out;
    base::Result<void> result = SystemCheck(out);
    EXPECT_EQ(out.str(), c.output);
    EXPECT_EQ(result.has_value(), !c.fails) << (result ? "" : result.error().Message());
  }
}

}  // namespace
}  // namespace zerla::system
