#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zerla::configModel {

// The configuration file's record: three groups of two texts.
struct AgentSection {
  std::string ProvisionKey{};  // YAML provision_key
  std::string HostName{};      // YAML host_name
  bool operator==(const AgentSection&) const = default;
};
struct MgmtSection {
  std::string HttpPort{};   // YAML http_port: "0" random, "none" no server
  std::string HttpsPort{};  // YAML https_port
  bool operator==(const MgmtSection&) const = default;
};
struct TunnelsSection {
  std::string ControlPlanePort{};  // YAML controlplane_port: "0" random
  std::string DataPlanePort{};     // YAML dataplane_port
  bool operator==(const TunnelsSection&) const = default;
};
struct Config {
  AgentSection Agent{};      // YAML agent
  MgmtSection Mgmt{};        // YAML mgmt
  TunnelsSection Tunnels{};  // YAML tunnels
  bool operator==(const Config&) const = default;
};

// The flat form: what loading returns, what the management API shows, and the type of the
// process-wide run-time configuration.
struct ConfigOutput {
  std::string ProvisionKey{};
  std::string HostName{};
  std::string MgmtPortHttp{};
  std::string MgmtPortHttps{};
  std::string ControlPlaneTunPort{};
  std::string DataPlaneTunPort{};
  // True when the value came from defaults or from a file that was read and parsed.
  bool Status = false;
  bool operator==(const ConfigOutput&) const = default;
};

// What a port field may hold: "0" (a port drawn at start), "" (not set), a decimal port 1 to
// 65535 without sign or leading zero, and for a management port also "none" (that server is
// off). The texts end up in packet-filter rules, where anything else ("1:65535", "80 -m
// multiport ...") could open more than the one port. `key` names the field in the error.
[[nodiscard]] base::Result<void> CheckPortText(std::string_view key, std::string_view text,
                                               bool management);
// CheckPortText for the four port fields, named by their YAML keys.
[[nodiscard]] base::Result<void> CheckPorts(const Config& config);

Config ToConfig(const ConfigOutput& out);
ConfigOutput ToConfigOutput(const Config& config, bool status);

// JSON keys "provision_key", "host_name", "mgmt_port_http", "mgmt_port_https",
// "controlplane_tun_port", "dataplane_tun_port", "status", in that order.
void to_json(nlohmann::ordered_json& j, const ConfigOutput& out);
void from_json(const nlohmann::ordered_json& j, ConfigOutput& out);
void to_json(nlohmann::json& j, const ConfigOutput& out);
void from_json(const nlohmann::json& j, ConfigOutput& out);

}  // namespace zerla::configModel
