#pragma once

// The node's own configuration and identity: the one row of dataplane_cfg. Errors are the
// database's own; nothing here logs.

#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/dataPlane/cfg/records.h"

namespace zerla::cfg {

// Makes a new identity (a fresh Ed25519 key) and replaces the whole own configuration with it:
// dataplane_cfg is dropped and recreated, and its one row holds `iface`, the peer ID and the
// key. A failed store is returned: an identity that is not kept would be replaced at the next
// start, and the neighbours would lose this node.
[[nodiscard]] base::Result<Cfg> Init(std::string_view iface);

// The stored configuration with the private key decoded, the OS of this host and the
// configured host name as device name. Fails when there is none or its key is not base64.
[[nodiscard]] base::Result<Cfg> GetCfg();

// Sets the ten settings of `node` (ip_addr, device_name, os, lan, exit_node, route_to_exit, dns,
// site_name, auth, auth_timeout), one statement each in that order; the first failure ends it
// with the later columns unchanged. Interface, ID and key stay. Returns the configuration with
// the given values.
[[nodiscard]] base::Result<Cfg> UpdateCfg(const Node& node);

// Sets the tunnel address of the exit node this node routes through ("" for none).
[[nodiscard]] base::Result<void> UpdateRouteToExitNode(const std::string& exit_address);

}  // namespace zerla::cfg
