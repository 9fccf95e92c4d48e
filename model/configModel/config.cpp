/*
 * Converts the configuration between its nested form, its flat form and JSON, and checks the texts
 * of its port fields. Encode and Decode are templates so that the four JSON functions at the end
 * share one list of keys. Config and ConfigOutput hold the same six texts, so a new setting has to
 * be added to both converters and to both templates. The conversions do not check ports; a caller
 * that needs that calls CheckPorts on the nested form.
 */
#include "model/configModel/config.h"

#include <charconv>
#include <tuple>

#include <fmt/format.h>

namespace zerla::configModel {
namespace {

template <typename Json>
void Encode(Json& j, const ConfigOutput& out) {
  // Insertion order shows in the output of ordered_json; plain nlohmann::json sorts its keys
  // instead.
  j = Json{{"provision_key", out.ProvisionKey},
           {"host_name", out.HostName},
           {"mgmt_port_http", out.MgmtPortHttp},
           {"mgmt_port_https", out.MgmtPortHttps},
           {"controlplane_tun_port", out.ControlPlaneTunPort},
           {"dataplane_tun_port", out.DataPlaneTunPort},
           {"status", out.Status}};
}

// Missing keys keep their zero value, as a partial body from the API expects.
template <typename Json>
void Decode(const Json& j, ConfigOutput& out) {
  auto text = [&](const char* key, std::string& field) {
    // A missing key leaves the field as the caller passed it, but a key that is present with
    // another type, null included, makes get_to throw.
    if (j.contains(key)) j.at(key).get_to(field);
  };
  text("provision_key", out.ProvisionKey);
  text("host_name", out.HostName);
  text("mgmt_port_http", out.MgmtPortHttp);
  text("mgmt_port_https", out.MgmtPortHttps);
  text("controlplane_tun_port", out.ControlPlaneTunPort);
  text("dataplane_tun_port", out.DataPlaneTunPort);
  if (j.contains("status")) j.at("status").get_to(out.Status);
}

bool IsDecimalPort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check rejects "80x"; "99999999999" fails
  // through ec, and "70000" parses but exceeds the limit. The leading-zero test also rejects "0",
  // which CheckPortText accepts by itself.
  return !text.empty() && text[0] != '0' && ec == std::errc() && end == text.data() + text.size() &&
         value <= 65535;
}

}  // namespace

base::Result<void> CheckPortText(std::string_view key, std::string_view text, bool management) {
  if (text.empty() || text == "0" || (management && text == "none") || IsDecimalPort(text)) {
    return {};
  }
  return std::unexpected(
      base::Error(fmt::format("invalid {} {:?}: want \"0\", a port from 1 to 65535{}, or nothing",
                              key, text, management ? ", \"none\"" : "")));
}

base::Result<void> CheckPorts(const Config& config) {
  const std::tuple<std::string_view, const std::string&, bool> fields[] = {
      {"http_port", config.Mgmt.HttpPort, true},
      {"https_port", config.Mgmt.HttpsPort, true},
      {"controlplane_port", config.Tunnels.ControlPlanePort, false},
      {"dataplane_port", config.Tunnels.DataPlanePort, false},
  };
  // The first bad field in this order ends the check, so one error is reported even when several
  // fields are wrong.
  for (const auto& [key, text, management] : fields) {
    if (auto ok = CheckPortText(key, text, management); !ok) return ok;
  }
  return {};
}

// Status has no place in Config and is dropped here; ToConfigOutput therefore takes it as an
// argument.
Config ToConfig(const ConfigOutput& out) {
  return Config{
      .Agent = {.ProvisionKey = out.ProvisionKey, .HostName = out.HostName},
      .Mgmt = {.HttpPort = out.MgmtPortHttp, .HttpsPort = out.MgmtPortHttps},
      .Tunnels = {.ControlPlanePort = out.ControlPlaneTunPort,
                  .DataPlanePort = out.DataPlaneTunPort},
  };
}

ConfigOutput ToConfigOutput(const Config& config, bool status) {
  return ConfigOutput{
      .ProvisionKey = config.Agent.ProvisionKey,
      .HostName = config.Agent.HostName,
      .MgmtPortHttp = config.Mgmt.HttpPort,
      .MgmtPortHttps = config.Mgmt.HttpsPort,
      .ControlPlaneTunPort = config.Tunnels.ControlPlanePort,
      .DataPlaneTunPort = config.Tunnels.DataPlanePort,
      .Status = status,
  };
}

void to_json(nlohmann::ordered_json& j, const ConfigOutput& out) { Encode(j, out); }
void from_json(const nlohmann::ordered_json& j, ConfigOutput& out) { Decode(j, out); }
void to_json(nlohmann::json& j, const ConfigOutput& out) { Encode(j, out); }
void from_json(const nlohmann::json& j, ConfigOutput& out) { Decode(j, out); }

}  // namespace zerla::configModel
