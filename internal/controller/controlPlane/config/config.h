#pragma once

// The control plane's stored configuration: its identity and tunnel address, the controller's
// peer and tunnel address, and the four connectivity switches. Each save replaces its table
// in one transaction (a failed save keeps the previous row); nothing here logs, so the private
// key never reaches a log.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "model/controllerModel/control_plane_cfg.h"

namespace zerla::controlPlane::config {

// `private_key` is the serialised key; it is stored in padded standard base64.
[[nodiscard]] base::Result<void> SaveNodeCfg(std::string_view iface, std::string_view ip_addr,
                                             std::string_view id, base::ByteSpan private_key);
[[nodiscard]] base::Result<void> SavePeerCfg(std::string_view id, std::string_view ip_addr);
[[nodiscard]] base::Result<void> SaveSecureOption(bool disable_dht, bool disable_relay_transport,
                                                  bool disable_udp_hole_punch, bool disable_mdns);

// The stored row; "record not found" without one, the store's error without the table.
[[nodiscard]] base::Result<controllerModel::CfgDB> GetNodeCfg();
[[nodiscard]] base::Result<controllerModel::PeerCfgDB> GetPeerCfg();
// Never fails: a row that cannot be read gives every switch off.
[[nodiscard]] base::Result<controllerModel::SecureOptionDB> GetSecureOption();

}  // namespace zerla::controlPlane::config
