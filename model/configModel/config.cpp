#include "model/configModel/config.h"

namespace zerla::configModel {
namespace {

template <typename Json>
void Encode(Json& j, const ConfigOutput& out) {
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

}  // namespace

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
