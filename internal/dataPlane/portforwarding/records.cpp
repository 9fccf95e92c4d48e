/*
 * Converts a port forwarding rule between the form the management API exchanges and the row the
 * database stores. Columns ties each column name to a row field for the database layer, while
 * ToInput and ToRow copy the seven text fields one to one, without checking or normalising them.
 */
#include "internal/dataPlane/portforwarding/records.h"

namespace zerla::portforwarding {

using database::Col;
using R = PortForwardingRuleDB;

std::vector<database::ColumnSpec<R>> R::Columns() {
  return {Col<R>("name", &R::Name).UniqueIndex("idx_name"),
          Col<R>("lan_dst_ip", &R::LanDstIp),
          Col<R>("lan_dst_mac", &R::LanDstMac),
          Col<R>("lan_dst_port", &R::LanDstPort),
          Col<R>("tun_src_port", &R::TunSrcPort).UniqueIndex("idx_tun_src_port"),
          Col<R>("protocol", &R::Protocol),
          Col<R>("description", &R::Description)};
}

PortForwardingRuleAddInput ToInput(const R& row) {
  return PortForwardingRuleAddInput{.name = row.Name,
                                    .lan_dst_ip = row.LanDstIp,
                                    .lan_dst_mac = row.LanDstMac,
                                    .lan_dst_port = row.LanDstPort,
                                    .tun_src_port = row.TunSrcPort,
                                    .protocol = row.Protocol,
                                    .description = row.Description};
}

R ToRow(const PortForwardingRuleAddInput& rule) {
  // The model member keeps its default value, because the API form has nothing to fill it from.
  R row;
  row.Name = rule.name;
  row.LanDstIp = rule.lan_dst_ip;
  row.LanDstMac = rule.lan_dst_mac;
  row.LanDstPort = rule.lan_dst_port;
  row.TunSrcPort = rule.tun_src_port;
  row.Protocol = rule.protocol;
  row.Description = rule.description;
  return row;
}

}  // namespace zerla::portforwarding
