#pragma once

// The control plane's stored configuration: three tables of one row each.

#include <string>
#include <string_view>
#include <vector>

#include "internal/database/schema.h"
#include "model/tables.h"

namespace zerla::controllerModel {

// The agent's control-plane identity and tunnel address.
struct CfgDB {
  database::Timestamps model{};
  std::string Iface{};
  std::string IpAddr{};      // dotted IPv4 address, "/" and the prefix length
  std::string Id{};          // the agent's control-plane peer ID
  std::string PrivateKey{};  // the serialised private key in padded standard base64
  static constexpr std::string_view TableName() { return model::kControlPlaneCfgTable; }
  static std::vector<database::ColumnSpec<CfgDB>> Columns();
};

// The controller's peer and tunnel address.
struct PeerCfgDB {
  database::Timestamps model{};
  std::string Id{};
  std::string IpAddr{};
  static constexpr std::string_view TableName() { return model::kControlPlanePeerCfgTable; }
  static std::vector<database::ColumnSpec<PeerCfgDB>> Columns();
};

// The four connectivity switches.
struct SecureOptionDB {
  database::Model model{};
  bool DisableDHT = false;
  bool DisableUDPHolePunch = false;
  bool DisableMDNS = false;
  bool DisableRelayTransport = false;
  static constexpr std::string_view TableName() { return model::kControlPlaneSecureOptionTable; }
  static std::vector<database::ColumnSpec<SecureOptionDB>> Columns();
};

}  // namespace zerla::controllerModel
