#pragma once

// Profiles: named databases. The list and the mark of the profile in use live in
// zerla-agent-profile.yaml in /etc/zerla-agent; each profile's database is a file in
// /etc/zerla-agent/db. Switching profiles stops both planes, points the shared database handle
// at the other file and starts both planes again. List operations are serialised with each
// other; switches are serialised with each other.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zerla::profile {

inline constexpr std::string_view kProfileListFileName = "zerla-agent-profile.yaml";
inline constexpr std::string_view kDefaultProfileName = "default";

// One entry of the list; the same keys serve YAML and JSON.
struct Profile {
  std::string Name{};          // "name"
  std::string DataBaseName{};  // "database_name": file name in the database directory
  bool InUsed = false;         // "in_used"
  bool operator==(const Profile&) const = default;
};

struct ProfilesOutput {
  std::vector<Profile> Profiles{};  // "profiles"
  bool Status = false;              // "status"
};

void to_json(nlohmann::json& j, const Profile& p);
void to_json(nlohmann::json& j, const ProfilesOutput& out);

// The stored service toggle as the switch reads it: when none is stored, all true.
struct ServiceToggle {
  bool enable = true;
  bool enable_on_boot = true;
  bool status = true;
};

// What the switch needs from the planes and the service toggle, installed by the daemon.
// Unset operations do nothing (an unset get_toggle reads as all true).
struct SwitchHooks {
  // The data-plane management's SetStatus (action "enable" / "disable", boot flag).
  std::function<base::Result<void>(const std::string& action, bool boot)> set_data_plane_status;
  // Disable of the control plane.
  std::function<void()> disable_control_plane;
  // GetToggle: the first stored row of the service toggle, or all true and the read error.
  std::function<std::pair<ServiceToggle, std::optional<base::Error>>()> get_toggle;
  // SetToggle (enable, enable on boot, boot flag): applies it to both planes and stores it.
  std::function<base::Result<bool>(bool enable, bool enable_on_boot, bool boot)> set_toggle;
};
void SetSwitchHooks(SwitchHooks hooks);

// The list; a missing or empty list file is created holding only {"default",
// "zerla-agent.db", in use}. Errors: "failed to create default profile: %w", "failed to read
// config file: %w", "failed to unmarshal config: %w".
base::Result<ProfilesOutput> GetProfiles();

// Appends a profile. "default" gets "zerla-agent.db" and is in use; any other name the lowest
// "zerla-agent-%d.db" (from 1) that no listed profile uses and no file in the database
// directory has. An unreadable list counts as empty. A name already listed is refused
// ("profile %s already exists").
base::Result<void> CreateProfile(const std::string& name);

// Removes a profile and its database file ("cannot delete the profile in use", "cannot delete
// the default profile"). Only a database name of the form zerla-agent.db or
// zerla-agent-<number>.db is removed from the directory; an unlisted name changes nothing.
base::Result<void> DeleteProfile(const std::string& name);

// Switches to the named profile ("profile %s not found" or "profile %s: invalid database name
// %q" before anything is written): marks it
// in use, disables the data plane and then the control plane, selects its database, and
// enables both planes again through SetToggle, keeping the stored enable-on-boot setting.
// Failures of the planes are not reported.
base::Result<void> UsedProfile(const std::string& name);

// The database name of the first profile in use; the active database name when none is or the
// list cannot be read.
std::string GetUsedProfileDB();

}  // namespace zerla::profile
