/*
 * Tells the database layer which column name belongs to which member of the three control-plane
 * records. Each Columns() builds its list afresh, and the member pointers tie a column to its
 * field, so renaming a member leaves the stored name alone.
 */
#include "model/controllerModel/control_plane_cfg.h"

namespace zerla::controllerModel {

using database::Col;

std::vector<database::ColumnSpec<CfgDB>> CfgDB::Columns() {
  return {Col<CfgDB>("iface", &CfgDB::Iface), Col<CfgDB>("ip_addr", &CfgDB::IpAddr),
          Col<CfgDB>("id", &CfgDB::Id).PrimaryKey().Unique(),
          Col<CfgDB>("private_key", &CfgDB::PrivateKey)};
}

std::vector<database::ColumnSpec<PeerCfgDB>> PeerCfgDB::Columns() {
  return {Col<PeerCfgDB>("id", &PeerCfgDB::Id).PrimaryKey().Unique(),
          Col<PeerCfgDB>("ip_addr", &PeerCfgDB::IpAddr)};
}

// Unlike the other two records, none of the columns listed here is marked as a primary key.
std::vector<database::ColumnSpec<SecureOptionDB>> SecureOptionDB::Columns() {
  return {Col<SecureOptionDB>("disable_dht", &SecureOptionDB::DisableDHT),
          Col<SecureOptionDB>("disable_udp_hole_punch", &SecureOptionDB::DisableUDPHolePunch),
          Col<SecureOptionDB>("disable_mdns", &SecureOptionDB::DisableMDNS),
          Col<SecureOptionDB>("disable_relay_transport", &SecureOptionDB::DisableRelayTransport)};
}

}  // namespace zerla::controllerModel
