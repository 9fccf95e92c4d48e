/*
 * Turns the control plane's settings into table rows and back. A save builds a whole row and gives
 * it to RewriteSingleRow, and a read takes the first row of its table, so a table acts as a single
 * record. There is no state here between calls.
 */
#include "internal/controller/controlPlane/config/config.h"

#include "internal/database/single_row.h"
#include "p2p-stack/multiformats/multibase.h"

namespace zerla::controlPlane::config {

using controllerModel::CfgDB;
using controllerModel::PeerCfgDB;
using controllerModel::SecureOptionDB;

base::Result<void> SaveNodeCfg(std::string_view iface, std::string_view ip_addr,
                               std::string_view id, base::ByteSpan private_key) {
  namespace mf = p2p::multiformats;
  // Without the multibase prefix: the column holds plain padded standard base64.
  std::string key = mf::MultibaseEncode(mf::Encoding::kBase64Pad, private_key).substr(1);
  return database::RewriteSingleRow(CfgDB{.Iface = std::string(iface),
                                          .IpAddr = std::string(ip_addr),
                                          .Id = std::string(id),
                                          .PrivateKey = std::move(key)});
}

base::Result<void> SavePeerCfg(std::string_view id, std::string_view ip_addr) {
  return database::RewriteSingleRow(
      PeerCfgDB{.Id = std::string(id), .IpAddr = std::string(ip_addr)});
}

// Four bools in a row convert silently if a caller swaps them. Inside, the row is filled by field
// name, so its different field order does no harm.
base::Result<void> SaveSecureOption(bool disable_dht, bool disable_relay_transport,
                                    bool disable_udp_hole_punch, bool disable_mdns) {
  return database::RewriteSingleRow(
      SecureOptionDB{.DisableDHT = disable_dht,
                     .DisableUDPHolePunch = disable_udp_hole_punch,
                     .DisableMDNS = disable_mdns,
                     .DisableRelayTransport = disable_relay_transport});
}

// With migrate=false a read leaves a missing table missing and returns the error.
base::Result<CfgDB> GetNodeCfg() { return database::ReadFirst<CfgDB>(/*migrate=*/false); }

base::Result<PeerCfgDB> GetPeerCfg() { return database::ReadFirst<PeerCfgDB>(/*migrate=*/false); }

base::Result<SecureOptionDB> GetSecureOption() {
  // value_or drops the error, whether the row or the whole table is missing.
  return database::ReadFirst<SecureOptionDB>(/*migrate=*/false).value_or(SecureOptionDB{});
}

}  // namespace zerla::controlPlane::config
