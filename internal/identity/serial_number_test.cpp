/*
 * Exercises the serial through its public functions, with each database test running under its own
 * temporary file root. One test follows a single serial through repeated loads and a reopened
 * database, the other blocks row 1 so that storing must fail. The UUID test needs no database and
 * checks the generator's text directly.
 */
#include "internal/identity/serial_number.h"

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"
#include "internal/database/handle.h"

namespace zerla::identity {
namespace {

class SerialNumberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scoped_root_.emplace(root_.string());
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
  }
  void TearDown() override {
    // Switches the database before the scoped root is released, so the call still runs under the
    // temporary directory.
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
    scoped_root_.reset();
  }
  base::testing::TempDir tmp_;
  std::filesystem::path root_ = tmp_.Path();
  std::optional<base::ScopedFsRoot> scoped_root_;
};

TEST_F(SerialNumberTest, StableAcrossCallsAndHandles) {
  auto first = LoadSN();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_THAT(*first, ::testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(LoadSN().value(), *first);
  database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));  // reopen the file
  EXPECT_EQ(LoadSN().value(), *first);
  // One row proves that the later loads read the stored serial and inserted nothing.
  EXPECT_EQ(database::Database()->Count<SerialNumberDB>().value(), 1);
}

TEST_F(SerialNumberTest, AFailedStoreIsAnErrorNotAFreshSerial) {
  auto db = database::Database();
  // Row 1 exists but is hidden (soft-deleted): it cannot be read, and a new row 1 cannot be
  // stored, so each call must fail rather than hand out a serial nobody keeps.
  ASSERT_TRUE(db->AutoMigrate<SerialNumberDB>().has_value());
  SerialNumberDB row{.model = {.ID = 1}, .SN = "kept"};
  ASSERT_TRUE(db->Create(row).has_value());
  ASSERT_TRUE(db->Delete(row).has_value());
  auto sn = LoadSN();
  ASSERT_FALSE(sn.has_value());
  EXPECT_THAT(sn.error().Message(), ::testing::StartsWith("failed to store the device serial: "));
}

TEST(UUIDTest, VersionAndVariantBitsAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u);
    // Two groups and their dashes take 8 + 1 + 4 + 1 = 14 characters, so index 14 is the version
    // digit; the variant digit follows five later, at 19.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zerla::identity
