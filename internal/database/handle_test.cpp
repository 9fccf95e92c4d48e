/*
 * Checks the shared database handle on real files below a temporary root: caching, retries,
 * switching names and file modes. The first test goes through the process-wide functions, with the
 * filesystem root redirected; the others build their own SharedHandle from Config, whose sleep
 * records the waits instead of sleeping, so retries cost no waiting time.
 */
#include "internal/database/handle.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"

namespace zerla::database {
namespace {

class SharedHandleTest : public testing::Test {
 protected:
  HandleConfig Config(std::filesystem::path dir) {
    return HandleConfig{.dir = [dir] { return dir; },
                        .sleep = [this](base::Duration d) { waits_.push_back(d); },
                        .open = {}};
  }

  base::testing::TempDir tmp_;
  std::filesystem::path root_ = tmp_.Path();
  std::vector<base::Duration> waits_;
};

mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  // A path that can't be read yields 0, which matches none of the expected modes.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(SharedHandleTest, ProcessHandleOpensTheActiveProfileWithBusyTimeout) {
  base::ScopedFsRoot root(root_.string());
  // Selecting, even the same name, drops a handle cached earlier in this process; otherwise
  // Database could return a file outside the new root.
  SetActiveDatabase("zerla-agent.db");
  auto db = Database();
  auto timeout = db->Query("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.has_value()) << timeout.error().Message();
  EXPECT_EQ((*timeout)[0][0].As<int64_t>().value(), 30000);
  // Commits go through a rollback journal synced to disk: a crash never leaves half a write.
  EXPECT_EQ(db->Query("PRAGMA journal_mode").value()[0][0].As<std::string>().value(), "delete");
  // SQLite reports synchronous = FULL as 2.
  EXPECT_EQ(db->Query("PRAGMA synchronous").value()[0][0].As<int64_t>().value(), 2);
  EXPECT_EQ(db->Path(), root_ / "etc/zerla-agent/db/zerla-agent.db");
  EXPECT_EQ(Database(), db);  // cached
  EXPECT_EQ(Mode(root_ / "etc/zerla-agent/db"), 0700u);
  EXPECT_EQ(Mode(db->Path()), 0600u);
  SetActiveDatabase("zerla-agent.db");  // leave no handle into the removed root
}

TEST_F(SharedHandleTest, FailedOpenIsRetriedThenNotCached) {
  std::filesystem::path blocker = root_ / "db";
  std::ofstream(blocker) << "a file where the directory should be";
  SharedHandle handle(Config(blocker));

  auto failed = handle.Get();
  ASSERT_TRUE(failed->OpenError().has_value());
  // Five attempts wait only between tries: 4 waits, none before the first or after the last.
  EXPECT_EQ(waits_, std::vector<base::Duration>(4, std::chrono::seconds(2)));
  auto query = failed->Query("SELECT 1");
  ASSERT_FALSE(query.has_value());
  EXPECT_THAT(query.error().Message(),
              testing::StartsWith("failed to open database zerla-agent.db: "));

  // With the obstacle gone the same SharedHandle succeeds, which it couldn't if the failed handle
  // had been cached.
  std::filesystem::remove(blocker);
  auto opened = handle.Get();
  EXPECT_FALSE(opened->OpenError().has_value());
  EXPECT_TRUE(opened->Query("SELECT 1").has_value());
  EXPECT_EQ(Mode(blocker), 0700u);
}

TEST_F(SharedHandleTest, ConcurrentFirstUsesOpenOneHandle) {
  SharedHandle handle(Config(root_ / "db"));
  std::vector<std::shared_ptr<Db>> got(6);
  std::vector<std::thread> threads;
  // got has its full size before the threads start, so each one writes its own element and the
  // vector never moves.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = handle.Get(); });
  for (auto& t : threads) t.join();
  for (const auto& db : got) EXPECT_EQ(db, got[0]);
  EXPECT_FALSE(got[0]->OpenError().has_value());
}

TEST_F(SharedHandleTest, SelectSwitchesFilesAndRefusesNamesLeavingTheDirectory) {
  SharedHandle handle(Config(root_ / "db"));
  auto first = handle.Get();
  ASSERT_TRUE(first->Exec("CREATE TABLE marker (x integer)").has_value());

  handle.Select("zerla-agent-1.db");
  EXPECT_EQ(handle.ActiveName(), "zerla-agent-1.db");
  auto second = handle.Get();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Path(), root_ / "db/zerla-agent-1.db");
  EXPECT_TRUE(second->Query("SELECT 1 FROM sqlite_master WHERE name = 'marker'").value().empty());
  EXPECT_TRUE(first->Query("SELECT x FROM marker").has_value());  // a holder keeps its handle

  // Select takes any name; CheckDatabaseName refuses it at the next Get, on all 5 attempts, since
  // a bad name is retried like any other failure.
  for (const char* bad : {"../escape.db", "sub/zerla-agent.db", "..", ""}) {
    SCOPED_TRACE(bad);
    handle.Select(bad);
    auto db = handle.Get();
    ASSERT_TRUE(db->OpenError().has_value());
    EXPECT_THAT(db->OpenError()->Message(), testing::HasSubstr("invalid database name"));
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape.db"));
}

}  // namespace
}  // namespace zerla::database
