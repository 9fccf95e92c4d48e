/*
 * Converts the configuration to YAML text and back, applying the same port check in both
 * directions. Encoding validates all texts and ports before it emits anything; decoding parses,
 * checks the shape group by group and looks at the ports last. Errors are returned as they are,
 * for the caller to prefix.
 */
#include "internal/config/config_yaml.h"

#include "internal/config/yaml_text.h"

namespace zerla::config {
namespace {

using Fields = std::initializer_list<std::pair<const char*, const std::string*>>;

// Expects the emitter to be inside an open mapping. The quoting is requested again for each value
// because it applies to the next one alone.
void Group(YAML::Emitter& out, const char* name, Fields fields) {
  out << YAML::Key << name << YAML::Value << YAML::BeginMap;
  for (const auto& [key, value] : fields) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << *value;
  }
  out << YAML::EndMap;
}

// Reads the fields of one group into `targets`; a missing or null group leaves them empty.
base::Result<void> ReadGroup(const YAML::Node& root, const char* name,
                             std::initializer_list<std::pair<const char*, std::string*>> targets) {
  // Looking up a missing key in a const node yields an undefined node and adds nothing. Such a
  // node cannot be indexed further, hence the early return below.
  const YAML::Node group = root[name];
  if (auto ok = ExpectMap(group, name); !ok) return ok;
  if (!group.IsDefined() || group.IsNull()) return {};
  for (const auto& [key, target] : targets) {
    auto text = TextAt(group, key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  return {};
}

}  // namespace

base::Result<std::string> EncodeConfig(const configModel::Config& c) {
  Fields agent{{"provision_key", &c.Agent.ProvisionKey}, {"host_name", &c.Agent.HostName}};
  Fields mgmt{{"http_port", &c.Mgmt.HttpPort}, {"https_port", &c.Mgmt.HttpsPort}};
  Fields tunnels{{"controlplane_port", &c.Tunnels.ControlPlanePort},
                 {"dataplane_port", &c.Tunnels.DataPlanePort}};
  // Copying an initializer_list copies no elements; the named lists above keep them alive.
  for (Fields fields : {agent, mgmt, tunnels}) {
    for (const auto& [key, value] : fields) {
      if (auto ok = CheckStorableText(key, *value); !ok) return std::unexpected(ok.error());
    }
  }
  if (auto ok = configModel::CheckPorts(c); !ok) return std::unexpected(ok.error());
  YAML::Emitter out;
  out << YAML::BeginMap;
  Group(out, "agent", agent);
  Group(out, "mgmt", mgmt);
  Group(out, "tunnels", tunnels);
  out << YAML::EndMap;
  return EmittedText(out);
}

base::Result<configModel::Config> DecodeConfig(std::string_view text) {
  auto root = ParseYaml(text);
  if (!root) return std::unexpected(root.error());
  if (auto ok = ExpectMap(*root, "config"); !ok) return std::unexpected(ok.error());
  configModel::Config c;
  // An empty document yields a configuration of empty texts.
  if (!root->IsDefined() || root->IsNull()) return c;
  if (auto ok =
          ReadGroup(*root, "agent",
                    {{"provision_key", &c.Agent.ProvisionKey}, {"host_name", &c.Agent.HostName}});
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = ReadGroup(*root, "mgmt",
                          {{"http_port", &c.Mgmt.HttpPort}, {"https_port", &c.Mgmt.HttpsPort}});
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = ReadGroup(*root, "tunnels",
                          {{"controlplane_port", &c.Tunnels.ControlPlanePort},
                           {"dataplane_port", &c.Tunnels.DataPlanePort}});
      !ok) {
    return std::unexpected(ok.error());
  }
  // Runs after all groups, so a malformed tunnels group is reported before a bad http_port.
  if (auto ok = configModel::CheckPorts(c); !ok) return std::unexpected(ok.error());
  return c;
}

}  // namespace zerla::config
