/*
 * Runs the profile functions against a real list file and real database files under a temporary
 * root. State passes between calls in two ways: the YAML list on disk, which the checks read back
 * and decode themselves, and the active database name with the switch hooks, which outlive a
 * single test and are therefore reset by the fixture. Tests that create, delete or switch profiles
 * first call GetProfiles, because that call writes the default list the others work on; the test
 * for bad database names writes its own list instead.
 */
#include "internal/profile/profile.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs_root.h"
#include "base/testing/temp_dir.h"
#include "internal/database/handle.h"
#include "internal/profile/profile_yaml.h"

namespace zerla::profile {
namespace {

using ::testing::ElementsAre;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ofstream creates a file but not its parent directories, so without this step the list and
    // database files written by the tests would silently not appear.
    std::filesystem::create_directories(root_ / "etc/zerla-agent/db");
    // Held in an optional so that TearDown can end the redirection explicitly, while the temporary
    // directory still exists.
    scoped_root_.emplace(root_.string());
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
  }
  void TearDown() override {
    // Hooks set by a test capture locals of its body by reference, and those locals are gone by
    // now. Replacing the hooks keeps a later test from calling into a dead stack frame.
    SetSwitchHooks({});
    database::SetActiveDatabase(std::string(database::kDefaultDatabaseName));
    scoped_root_.reset();
  }

  std::filesystem::path ListFile() const {
    return root_ / "etc/zerla-agent/zerla-agent-profile.yaml";
  }
  std::filesystem::path DbFile(const std::string& name) const {
    return root_ / "etc/zerla-agent/db" / name;
  }
  std::string ReadText(const std::filesystem::path& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Decodes the list from disk instead of asking GetProfiles, so a check sees what was really
  // stored. A list that doesn't decode marks the test as failed and yields an empty vector, so the
  // caller still runs on.
  std::vector<Profile> Listed() const {
    auto list = DecodeProfiles(ReadText(ListFile()));
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<Profile>{});
  }
  // The temporary stream closes at the end of the statement, so the file is on disk when this
  // returns. An existing file is truncated.
  void Touch(const std::filesystem::path& p) const { std::ofstream(p) << "x"; }

  // Declaration order matters: root_ is initialised from tmp_, and members are destroyed in
  // reverse, so the directory is still there while the others go away.
  base::testing::TempDir tmp_;
  std::filesystem::path root_ = tmp_.Path();
  std::optional<base::ScopedFsRoot> scoped_root_;
};

const Profile kDefault{.Name = "default", .DataBaseName = "zerla-agent.db", .InUsed = true};

TEST_F(ProfileTest, MissingOrEmptyListBecomesTheDefaultProfile) {
  // A null pointer stands for a missing file. The cast gives the braced list a single element
  // type; a bare nullptr beside string literals would not deduce.
  for (const char* content : {static_cast<const char*>(nullptr), "profiles: []\n", ""}) {
    SCOPED_TRACE(content ? content : "no file");
    std::filesystem::remove(ListFile());
    if (content) std::ofstream(ListFile()) << content;
    auto got = GetProfiles();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->Status);
    EXPECT_THAT(got->Profiles, ElementsAre(kDefault));
    // The default has to be persisted as well as returned, since later calls start from the file.
    EXPECT_THAT(Listed(), ElementsAre(kDefault));
  }

  // A mapping where a sequence belongs is an error, not an empty list: falling back to the default
  // here would overwrite whatever the user had in the file.
  std::ofstream(ListFile()) << "profiles: {name: x}\n";
  auto broken = GetProfiles();
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("failed to unmarshal config: "));
}

TEST_F(ProfileTest, NewProfilesNeverShareADatabase) {
  ASSERT_TRUE(GetProfiles().has_value());
  ASSERT_TRUE(CreateProfile("work").has_value());
  EXPECT_EQ(Listed()[1], (Profile{.Name = "work", .DataBaseName = "zerla-agent-1.db"}));

  Touch(DbFile("zerla-agent-3.db"));  // a file no profile lists is still taken
  ASSERT_TRUE(CreateProfile("home").has_value());
  ASSERT_TRUE(CreateProfile("lab").has_value());
  // Gives the deletion a real file to unlink. Were it left behind, number 1 would still count as
  // taken and "office" would get 5 instead.
  Touch(DbFile("zerla-agent-1.db"));
  ASSERT_TRUE(DeleteProfile("work").has_value());
  EXPECT_FALSE(std::filesystem::exists(DbFile("zerla-agent-1.db")));
  ASSERT_TRUE(CreateProfile("office").has_value());
  ASSERT_TRUE(CreateProfile("spare").has_value());

  // How the numbers come about: "work" took 1, "home" took 2, "lab" skipped the stray file 3 and
  // took 4. Deleting "work" freed 1 for "office", and "spare" found 1 to 4 taken and got 5. New
  // entries go to the end of the list, whatever their number.
  std::vector<std::string> names;
  for (const Profile& p : Listed()) names.push_back(p.Name + "=" + p.DataBaseName);
  EXPECT_THAT(names,
              ElementsAre("default=zerla-agent.db", "home=zerla-agent-2.db", "lab=zerla-agent-4.db",
                          "office=zerla-agent-1.db", "spare=zerla-agent-5.db"));

  auto dup = CreateProfile("home");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "profile home already exists");
  EXPECT_EQ(Listed().size(), 5u);
}

TEST_F(ProfileTest, DeleteRefusesProtectedProfilesAndUnlinksOnlyOwnFiles) {
  ASSERT_TRUE(GetProfiles().has_value());
  ASSERT_TRUE(CreateProfile("work").has_value());
  struct Case {
    const char* name;
    const char* error;  // nullptr: succeeds
  };
  const Case refused[] = {
      {"default", "cannot delete the profile in use"},  // in use comes first
      {"nobody", nullptr},                              // unlisted: nothing changes
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Raw text is compared, not decoded profiles, so even a rewrite that only changed the
    // formatting would show.
    std::string before = ReadText(ListFile());
    auto deleted = DeleteProfile(c.name);
    if (c.error) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_EQ(deleted.error().Message(), c.error);
    } else {
      EXPECT_TRUE(deleted.has_value());
    }
    EXPECT_EQ(ReadText(ListFile()), before);
  }

  // Moves the in-use mark away from "default", so that its deletion gets past the in-use rule and
  // meets the rule for the default profile.
  ASSERT_TRUE(UsedProfile("work").has_value());
  auto in_use = DeleteProfile("work");
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error().Message(), "cannot delete the profile in use");
  auto builtin = DeleteProfile("default");
  ASSERT_FALSE(builtin.has_value());
  EXPECT_EQ(builtin.error().Message(), "cannot delete the default profile");

  // A hand-edited list naming a file outside the system's own names: the entry goes, the file
  // stays.
  Touch(root_ / "etc/zerla-agent/precious.yaml");
  // Appending works because the encoder writes "profiles" as the last key, with items indented by
  // two spaces. Seen from the db directory, "../precious.yaml" is the file touched just above, so
  // a deletion that simply joined the paths would remove it.
  std::ofstream(ListFile(), std::ios::app)
      << "  - name: \"odd\"\n    database_name: \"../precious.yaml\"\n    in_used: false\n";
  ASSERT_TRUE(DeleteProfile("odd").has_value());
  EXPECT_TRUE(std::filesystem::exists(root_ / "etc/zerla-agent/precious.yaml"));
  EXPECT_EQ(Listed().size(), 2u);
}

TEST_F(ProfileTest, SwitchStopsThePlanesSelectsTheDatabaseAndRestartsInOrder) {
  ASSERT_TRUE(GetProfiles().has_value());
  ASSERT_TRUE(CreateProfile("work").has_value());
  struct Case {
    const char* name;
    ServiceToggle stored;
    bool stored_missing;
    const char* set_toggle;
  };
  // The first argument of set_toggle is 1 in each case, and the other two follow the stored
  // enable_on_boot, not enable: the last case stores enable = true and still expects 1,0,0. A
  // toggle that can't be read counts as enabled on boot.
  const Case cases[] = {
      {"no toggle stored", {}, true, "set_toggle:1,1,1"},
      {"enabled on boot", {.enable = false, .enable_on_boot = true}, false, "set_toggle:1,1,1"},
      {"not enabled on boot", {.enable = true, .enable_on_boot = false}, false, "set_toggle:1,0,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    SetSwitchHooks({
        .set_data_plane_status = [&](const std::string& action, bool boot) -> base::Result<void> {
          calls.push_back(fmt::format("dp:{}:{}", action, boot));
          return std::unexpected(base::Error("data plane not running"));  // ignored
        },
        .disable_control_plane = [&] { calls.push_back("cp:disable"); },
        .get_toggle = [&]() -> std::pair<ServiceToggle, std::optional<base::Error>> {
          // Recording the active name at this moment proves that the database was switched before
          // the toggle was read, so the toggle comes from the new profile's database.
          calls.push_back("get_toggle:" + database::ActiveDatabaseName());
          if (c.stored_missing)
            return {ServiceToggle{}, base::Error("no such table: service_toggle")};
          return {c.stored, std::nullopt};
        },
        .set_toggle = [&](bool enable, bool on_boot, bool boot) -> base::Result<bool> {
          calls.push_back(fmt::format("set_toggle:{:d},{:d},{:d}", enable, on_boot, boot));
          return true;
        },
    });
    // The target alternates, "work", "default", "work", so each round is a real change of database
    // and both directions are covered.
    std::string target = database::ActiveDatabaseName() == "zerla-agent.db" ? "work" : "default";
    std::string target_db = target == "work" ? "zerla-agent-1.db" : "zerla-agent.db";
    ASSERT_TRUE(UsedProfile(target).has_value());
    EXPECT_THAT(calls, ElementsAre("dp:disable:false", "cp:disable", "get_toggle:" + target_db,
                                   c.set_toggle));
    EXPECT_EQ(database::ActiveDatabaseName(), target_db);
    EXPECT_EQ(GetUsedProfileDB(), target_db);
    // Exactly the target may carry the mark; the profile used before must have lost it.
    for (const Profile& p : Listed()) EXPECT_EQ(p.InUsed, p.Name == target) << p.Name;
  }
}

TEST_F(ProfileTest, SwitchToAnUnlistedProfileChangesNothing) {
  ASSERT_TRUE(GetProfiles().has_value());
  // The control plane hook serves as the witness: a switch that got as far as stopping the planes
  // would set this flag.
  bool touched = false;
  SetSwitchHooks({.set_data_plane_status = {},
                  .disable_control_plane = [&] { touched = true; },
                  .get_toggle = {},
                  .set_toggle = {}});
  std::string before = ReadText(ListFile());
  auto switched = UsedProfile("ghost");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().Message(), "profile ghost not found");
  EXPECT_EQ(ReadText(ListFile()), before);
  EXPECT_FALSE(touched);
  EXPECT_EQ(database::ActiveDatabaseName(), "zerla-agent.db");

  // Unlike GetProfiles, a switch doesn't create a missing list, so even "default" can't be
  // selected without one.
  std::filesystem::remove(ListFile());
  auto unreadable = UsedProfile("default");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().Message(), ::testing::StartsWith("failed to read config file: "));
  // This name stands in no list, so the answer can only come from the active database.
  database::SetActiveDatabase("zerla-agent-7.db");
  EXPECT_EQ(GetUsedProfileDB(), "zerla-agent-7.db");  // no list: the active name
}

TEST_F(ProfileTest, SwitchToAProfileWhoseDatabaseNameLeavesTheDirectoryChangesNothing) {
  bool touched = false;
  SetSwitchHooks({.set_data_plane_status = {},
                  .disable_control_plane = [&] { touched = true; },
                  .get_toggle = {},
                  .set_toggle = {}});
  for (const char* db : {"../victim.db", "sub/victim.db", "..", ".", ""}) {
    SCOPED_TRACE(db);
    const std::vector<Profile> listed = {
        kDefault, Profile{.Name = "bad", .DataBaseName = db, .InUsed = false}};
    // EncodeProfiles checks that text can be stored, not that a database name stays inside its
    // directory. Such entries therefore reach the list, and the switch itself has to refuse them
    // before it touches anything.
    std::ofstream(ListFile()) << EncodeProfiles(listed).value();
    const std::string before = ReadText(ListFile());
    auto switched = UsedProfile("bad");
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error().Message(),
              fmt::format("profile bad: invalid database name {:?}", db));
    EXPECT_EQ(ReadText(ListFile()), before);
    EXPECT_FALSE(touched);
    EXPECT_EQ(database::ActiveDatabaseName(), "zerla-agent.db");
  }
}

TEST(ProfileJsonTest, KeysMatchTheListFile) {
  ProfilesOutput out{.Profiles = {kDefault}, .Status = true};
  // The keys come out in alphabetical order because nlohmann::json keeps objects sorted, not in
  // the order of the struct's fields.
  EXPECT_EQ(nlohmann::json(out).dump(),
            R"({"profiles":[{"database_name":"zerla-agent.db","in_used":true,"name":"default"}],)"
            R"("status":true})");
}

}  // namespace
}  // namespace zerla::profile
