/*
 * Keeps the profile list in a file that is read again for each operation and rewritten as a whole
 * on each change; no copy stays in memory. list_mu spans each read-change-write sequence, so
 * concurrent callers cannot lose one another's entries. UsedProfile takes switch_mu first and
 * list_mu inside it, and releases list_mu before it calls the hooks. The hooks have to be
 * installed before a switch, since without them the mark and the active database change but no
 * plane is stopped or started.
 */
#include "internal/profile/profile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/sync.h"
#include "internal/config/atomic_file.h"
#include "internal/config/paths.h"
#include "internal/database/handle.h"
#include "internal/profile/profile_yaml.h"

namespace zerla::profile {
namespace {

struct State {
  base::Mutex hooks_mu;
  SwitchHooks hooks;
  std::recursive_mutex list_mu;  // GetProfiles creates the default profile under it
  // Held for the whole switch, hook calls included, so that two switches cannot mix their stops
  // and starts.
  base::Mutex switch_mu;
};

State& S() {
  // Built on first use, which the language makes thread-safe, so callers do not depend on the
  // order of static initialisation.
  static State state;
  return state;
}

SwitchHooks Hooks() {
  std::lock_guard lock(S().hooks_mu);
  // Returns a copy, so the hooks run without hooks_mu and can be replaced while a switch is under
  // way.
  return S().hooks;
}

std::filesystem::path ListFile() { return config::ConfigDir() / kProfileListFileName; }

Profile DefaultProfile() {
  return Profile{.Name = std::string(kDefaultProfileName),
                 .DataBaseName = std::string(database::kDefaultDatabaseName),
                 .InUsed = true};
}

// The list with the profile messages for each failure.
base::Result<std::vector<Profile>> ReadList() {
  auto text = config::ReadFile(ListFile());
  if (!text) return std::unexpected(base::Errorf("failed to read config file: {}", text.error()));
  auto list = DecodeProfiles(*text);
  if (!list) return std::unexpected(base::Errorf("failed to unmarshal config: {}", list.error()));
  return list;
}

base::Result<void> WriteList(const std::vector<Profile>& profiles) {
  // Encoding comes before the file is touched, so a list that cannot be encoded leaves the stored
  // one as it was.
  auto text = EncodeProfiles(profiles);
  if (!text) return std::unexpected(base::Errorf("failed to marshal profiles: {}", text.error()));
  if (auto written = config::WriteFileAtomic(ListFile(), *text, 0644); !written) {
    return std::unexpected(base::Errorf("failed to write file: {}", written.error()));
  }
  return {};
}

std::string NumberedDatabaseName(int n) { return fmt::format("zerla-agent-{}.db", n); }

// Database names this system hands out; the name comes from a file, so nothing else is
// ever unlinked.
bool IsOwnDatabaseName(std::string_view name) {
  if (name == database::kDefaultDatabaseName) return true;
  constexpr std::string_view kPrefix = "zerla-agent-", kSuffix = ".db";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The prefix ends in '-' and the suffix has none, so they cannot overlap and the length never
  // goes below zero. For "zerla-agent-12.db" it is 17 - 12 - 3 = 2, giving "12". Allowing digits
  // alone also keeps path separators out of the name that DeleteProfile unlinks.
  std::string_view number =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The lowest numbered name that neither a listed profile nor a file in the directory has, so
// that no two profiles ever share a database.
std::string FreeDatabaseName(const std::vector<Profile>& profiles) {
  for (int n = 1;; ++n) {
    std::string name = NumberedDatabaseName(n);
    bool listed = std::any_of(profiles.begin(), profiles.end(),
                              [&](const Profile& p) { return p.DataBaseName == name; });
    std::error_code ec;
    // With number 1 listed and a file left over for number 2, the result is number 3. The
    // error_code overload keeps a failing check from throwing.
    if (!listed && !std::filesystem::exists(config::DatabaseDir() / name, ec)) return name;
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Profile& p) {
  j = nlohmann::json{{"name", p.Name}, {"database_name", p.DataBaseName}, {"in_used", p.InUsed}};
}

void to_json(nlohmann::json& j, const ProfilesOutput& out) {
  j = nlohmann::json{{"profiles", out.Profiles}, {"status", out.Status}};
}

void SetSwitchHooks(SwitchHooks hooks) {
  std::lock_guard lock(S().hooks_mu);
  S().hooks = std::move(hooks);
}

base::Result<ProfilesOutput> GetProfiles() {
  std::lock_guard lock(S().list_mu);
  auto text = config::ReadFile(ListFile());
  // Only an absent file counts as missing. Other read errors and undecodable text are returned, so
  // that an existing list is not replaced by the default one here.
  bool missing = !text && base::IsErrno(text.error(), ENOENT);
  if (!text && !missing) {
    return std::unexpected(base::Errorf("failed to read config file: {}", text.error()));
  }
  if (!missing) {
    auto list = DecodeProfiles(*text);
    if (!list) return std::unexpected(base::Errorf("failed to unmarshal config: {}", list.error()));
    if (!list->empty()) return ProfilesOutput{.Profiles = std::move(*list), .Status = true};
  }
  // list_mu is still held, so no other list operation can add a profile between the check above
  // and this creation.
  if (auto created = CreateProfile(std::string(kDefaultProfileName)); !created) {
    return std::unexpected(base::Errorf("failed to create default profile: {}", created.error()));
  }
  // Equals what CreateProfile has just written for an absent or empty list, so the file is not
  // read again.
  return ProfilesOutput{.Profiles = {DefaultProfile()}, .Status = true};
}

base::Result<void> CreateProfile(const std::string& name) {
  std::lock_guard lock(S().list_mu);
  std::vector<Profile> profiles = ReadList().value_or(std::vector<Profile>{});
  if (std::any_of(profiles.begin(), profiles.end(),
                  [&](const Profile& p) { return p.Name == name; })) {
    return std::unexpected(base::Error(fmt::format("profile {} already exists", name)));
  }
  if (name == kDefaultProfileName) {
    profiles.push_back(DefaultProfile());
  } else {
    // InUsed stays false: a new profile becomes the active one only through UsedProfile.
    profiles.push_back(Profile{.Name = name, .DataBaseName = FreeDatabaseName(profiles)});
  }
  return WriteList(profiles);
}

base::Result<void> DeleteProfile(const std::string& name) {
  std::lock_guard lock(S().list_mu);
  auto profiles = ReadList();
  if (!profiles) return std::unexpected(profiles.error());
  std::vector<Profile> kept;
  for (const Profile& p : *profiles) {
    if (p.Name != name) {
      kept.push_back(p);
      continue;
    }
    // Both refusals return before WriteList, so the stored list stays as it was.
    if (p.InUsed) return std::unexpected(base::Error("cannot delete the profile in use"));
    if (p.Name == kDefaultProfileName) {
      return std::unexpected(base::Error("cannot delete the default profile"));
    }
    if (IsOwnDatabaseName(p.DataBaseName)) {
      std::error_code ignored;
      // A failed unlink does not keep the profile in the list. The file left behind still reserves
      // its number, because FreeDatabaseName skips names that exist on disk.
      std::filesystem::remove(config::DatabaseDir() / p.DataBaseName, ignored);
    }
  }
  return WriteList(kept);
}

base::Result<void> UsedProfile(const std::string& name) {
  std::lock_guard switch_lock(S().switch_mu);
  std::string database_name;
  {
    std::lock_guard lock(S().list_mu);
    auto profiles = ReadList();
    if (!profiles) return std::unexpected(profiles.error());
    bool found = false;
    for (Profile& p : *profiles) {
      // Assigns the mark on each entry, which clears the old one and sets the new one in the same
      // write. Until WriteList this changes only the copy in memory, so an unknown name leaves the
      // file alone.
      p.InUsed = p.Name == name;
      if (p.InUsed) {
        found = true;
        database_name = p.DataBaseName;
      }
    }
    if (!found) return std::unexpected(base::Error(fmt::format("profile {} not found", name)));
    // Checked before anything changes: the handle would refuse the name only at the next open,
    // after both planes were stopped.
    if (auto ok = database::CheckDatabaseName(database_name); !ok) {
      return std::unexpected(base::Errorf("profile {}: {}", name, ok.error()));
    }
    // The mark is stored before the planes are touched, so a failed write ends the switch with
    // both still running on the old database. The block ends here to free list_mu, as stopping and
    // starting planes may take long.
    if (auto written = WriteList(*profiles); !written) return written;
  }

  SwitchHooks hooks = Hooks();
  // Both planes are told to stop before the active database changes, so that they do not go on
  // working across the change. The result is dropped, and the switch continues even if the stop
  // fails.
  if (hooks.set_data_plane_status) (void)hooks.set_data_plane_status("disable", false);
  if (hooks.disable_control_plane) hooks.disable_control_plane();
  database::SetActiveDatabase(database_name);
  // Read after the active database has changed, so a hook that reads through the shared handle
  // gets the new profile's row. The error half of the pair is ignored.
  ServiceToggle toggle = hooks.get_toggle ? hooks.get_toggle().first : ServiceToggle{};
  // Only enable_on_boot is taken from the stored toggle. A stored enable of false with
  // enable_on_boot true still gives set_toggle(true, true, true), so a switch also starts planes
  // that were turned off before it.
  if (hooks.set_toggle) {
    // Both planes come back; only a profile enabled on boot lets the data plane honour its own
    // "disabled on boot" switch.
    if (toggle.enable_on_boot) {
      (void)hooks.set_toggle(true, true, true);
    } else {
      (void)hooks.set_toggle(true, false, false);
    }
  }
  return {};
}

std::string GetUsedProfileDB() {
  std::lock_guard lock(S().list_mu);
  // Unlike GetProfiles, this creates no default list: an absent file leads to the fallback below
  // and nothing is written.
  auto profiles = ReadList();
  if (profiles) {
    for (const Profile& p : *profiles) {
      if (p.InUsed) return p.DataBaseName;
    }
  }
  return database::ActiveDatabaseName();
}

}  // namespace zerla::profile
