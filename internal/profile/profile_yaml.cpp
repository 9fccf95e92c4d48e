/*
 * Converts the profile list between its YAML text and a vector of profiles, keeping the order of
 * entries. Both directions stop at the first bad field and return its error, so a caller gets a
 * complete result or none. Duplicate names and unsuitable database names pass through here;
 * callers have to check those.
 */
#include "internal/profile/profile_yaml.h"

#include <fmt/format.h>

#include "internal/config/yaml_text.h"

namespace zerla::profile {
namespace {

// A missing or null key reads as false. Otherwise the value must be a scalar that yaml-cpp takes
// as a boolean, which includes words such as "yes" and "on". Marks count lines from zero, hence
// the + 1 in the message.
base::Result<bool> BoolAt(const YAML::Node& map, const char* key) {
  const YAML::Node value = map[key];
  if (!value.IsDefined() || value.IsNull()) return false;
  bool out = false;
  if (value.IsScalar() && YAML::convert<bool>::decode(value, out)) return out;
  return std::unexpected(base::Error(
      fmt::format("line {}: cannot unmarshal {:?} into bool field {}", value.Mark().line + 1,
                  value.IsScalar() ? value.Scalar() : std::string("non-scalar"), key)));
}

}  // namespace

base::Result<std::string> EncodeProfiles(const std::vector<Profile>& profiles) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "profiles" << YAML::Value << YAML::BeginSeq;
  for (const Profile& p : profiles) {
    if (auto ok = config::CheckStorableText("name", p.Name); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = config::CheckStorableText("database_name", p.DataBaseName); !ok) {
      return std::unexpected(ok.error());
    }
    out << YAML::BeginMap;
    // Quoting keeps a name such as "true", "12" or "null" a string when the file is read again.
    out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << p.Name;
    out << YAML::Key << "database_name" << YAML::Value << YAML::DoubleQuoted << p.DataBaseName;
    out << YAML::Key << "in_used" << YAML::Value << p.InUsed;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return config::EmittedText(out);
}

base::Result<std::vector<Profile>> DecodeProfiles(std::string_view text) {
  auto root = config::ParseYaml(text);
  if (!root) return std::unexpected(root.error());
  if (auto ok = config::ExpectMap(*root, "profiles"); !ok) return std::unexpected(ok.error());
  std::vector<Profile> out;
  // An empty document is a valid list without entries, not an error.
  if (!root->IsDefined() || root->IsNull()) return out;
  const YAML::Node list = (*root)["profiles"];
  if (!list.IsDefined() || list.IsNull()) return out;
  if (!list.IsSequence()) {
    return std::unexpected(
        base::Error(fmt::format("line {}: profiles is not a sequence", list.Mark().line + 1)));
  }
  for (const YAML::Node& item : list) {
    if (auto ok = config::ExpectMap(item, "profile"); !ok) return std::unexpected(ok.error());
    Profile p;
    // An item that ExpectMap accepts without its being a mapping becomes a default Profile and
    // keeps its place in the list.
    if (item.IsMap()) {
      auto name = config::TextAt(item, "name");
      if (!name) return std::unexpected(name.error());
      auto db = config::TextAt(item, "database_name");
      if (!db) return std::unexpected(db.error());
      auto in_used = BoolAt(item, "in_used");
      if (!in_used) return std::unexpected(in_used.error());
      p = Profile{.Name = *name, .DataBaseName = *db, .InUsed = *in_used};
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zerla::profile
