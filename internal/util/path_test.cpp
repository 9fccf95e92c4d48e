/*
 * Runs the path helpers against a real temporary directory, fresh for each test. The cases cover
 * which directory gets made, how a failure is worded, and which paths count as missing.
 */
#include "internal/util/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace zerla::util {
namespace {

namespace fs = std::filesystem;

class PathTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path root_ = tmp_.Path();
};

TEST_F(PathTest, EnsureDirExistsMakesTheDirectoryNotTheFile) {
  struct Case {
    std::string path;      // below the root
    std::string made;      // the directory that must exist afterwards
    std::string not_made;  // what must not have been made
  };
  const Case cases[] = {
      {"etc/zerla-agent/config.yaml", "etc/zerla-agent", "etc/zerla-agent/config.yaml"},
      {"var/lib/conf.d", "var/lib", "var/lib/conf.d"},
      {"run/zerla-agent/", "run/zerla-agent", ""},
      {"a/b/c", "a/b/c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(EnsureDirExists(root_ / c.path).has_value());
    EXPECT_TRUE(fs::is_directory(root_ / c.made));
    // An empty name would join to the root itself, which does exist.
    if (!c.not_made.empty()) {
      EXPECT_FALSE(fs::exists(root_ / c.not_made));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a/b").c_str(), &st), 0);
  // "a/b" was made only as a parent of "a/b/c", so this checks the mode of intermediate levels.
  // Write bits for group and others are masked out of the comparison.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
}

TEST_F(PathTest, EnsureDirExistsReportsWhatItCouldNotMake) {
  std::ofstream(root_ / "plain") << "x";
  // The climb stops at "plain", which exists but is a file; the message still starts with the full
  // path that was asked for.
  auto got = EnsureDirExists(root_ / "plain" / "sub" / "dir");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(),
              ::testing::StartsWith("failed to create directory " +
                                    (root_ / "plain/sub/dir").string() + ": "));
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("not a directory"));
}

TEST_F(PathTest, PathExistsIsFalseForAnyFailure) {
  std::ofstream(root_ / "file") << "x";
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  EXPECT_TRUE(PathExists(root_ / "file"));
  EXPECT_TRUE(PathExists(root_));
  EXPECT_FALSE(PathExists(root_ / "missing"));
  // The link itself is there, but the query follows it to a missing target.
  EXPECT_FALSE(PathExists(root_ / "dangling"));
  EXPECT_FALSE(PathExists(root_ / "file" / "below"));
}

}  // namespace
}  // namespace zerla::util
