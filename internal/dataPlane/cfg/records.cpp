/*
 * Converts the configuration records to and from JSON, for both the sorted and the ordered
 * document type of nlohmann. Each record has one table of key and member pairs, returned by its
 * Fields overload, and Encode and Decode walk that same table, so the two directions cannot drift
 * apart. The macro at the end wraps them in the to_json and from_json functions that the library
 * looks up by argument type. A member missing from its table is neither written nor read, and that
 * is how the private key of Cfg stays out in both directions.
 */
#include "internal/dataPlane/cfg/records.h"

#include <tuple>

namespace zerla::cfg {
namespace {

// Holds a pointer to member and not a reference, so one constant table serves any object of the
// record: Encode reads through it, Decode writes through it.
template <typename R, typename T>
struct Field {
  const char* key;
  T R::*member;
};
// Lets the compiler deduce R and T from the pointer, so the tables need not spell out member
// types.
template <typename R, typename T>
constexpr Field<R, T> F(const char* key, T R::*member) {
  return {key, member};
}

// Each record's JSON keys in field order.
constexpr auto Fields(const Cfg*) {
  // The private key is left out: a secret has no business in replies, reports or logs.
  return std::make_tuple(
      F("iface", &Cfg::Iface), F("ip_addr", &Cfg::IpAddr), F("device_name", &Cfg::DeviceName),
      F("os", &Cfg::OS), F("id", &Cfg::Id), F("lan", &Cfg::LAN), F("exit_node", &Cfg::ExitNode),
      F("route_to_exit", &Cfg::RouteToExit), F("dns", &Cfg::DNS), F("site_name", &Cfg::SiteName),
      F("auth", &Cfg::Auth), F("auth_timeout", &Cfg::AuthTimeout));
}
// The pointer parameter only selects the overload. Callers pass null, so it must not be
// dereferenced.
constexpr auto Fields(const PeerCfg*) {
  return std::make_tuple(
      F("ip_addr", &PeerCfg::IpAddr), F("id", &PeerCfg::Id), F("device_name", &PeerCfg::DeviceName),
      F("os", &PeerCfg::OS), F("lan", &PeerCfg::LAN), F("exit_node", &PeerCfg::ExitNode),
      F("route_to_exit", &PeerCfg::RouteToExit), F("site_name", &PeerCfg::SiteName),
      F("status", &PeerCfg::Status), F("expire_time", &PeerCfg::ExpireTime));
}
constexpr auto Fields(const SecureOption*) {
  return std::make_tuple(F("disable_dataplane_on_boot", &SecureOption::DisableDataPlaneOnBoot),
                         F("disable_dht", &SecureOption::DisableDHT),
                         F("disable_udp_hole_punch", &SecureOption::DisableUDPHolePunch),
                         F("disable_relay_transport", &SecureOption::DisableRelayTransport),
                         F("disable_mdns_discover", &SecureOption::DisableMDNSDiscover));
}
constexpr auto Fields(const ForwardingRule*) {
  return std::make_tuple(
      F("src_ip_addr", &ForwardingRule::SrcIpAddr), F("dst_ip_addr", &ForwardingRule::DstIpAddr),
      F("src_port", &ForwardingRule::SrcPort), F("dst_port", &ForwardingRule::DstPort),
      F("protocol", &ForwardingRule::Protocol), F("priority", &ForwardingRule::Priority),
      F("next_hop", &ForwardingRule::NextHop));
}
constexpr auto Fields(const EnvRule*) {
  return std::make_tuple(F("name", &EnvRule::Name), F("match_condition", &EnvRule::MatchCondition),
                         F("condition_value", &EnvRule::ConditionValue),
                         F("action", &EnvRule::Action));
}
// Here "lan" is a JSON array, since Node keeps its subnets as a list; Cfg and PeerCfg have the
// joined text under the same key.
constexpr auto Fields(const Node*) {
  return std::make_tuple(
      F("ip_addr", &Node::IpAddr), F("id", &Node::Id), F("device_name", &Node::DeviceName),
      F("os", &Node::OS), F("lan", &Node::LAN), F("exit_node", &Node::ExitNode),
      F("route_to_exit", &Node::RouteToExit), F("dns", &Node::DNS), F("site_name", &Node::SiteName),
      F("auth", &Node::Auth), F("auth_timeout", &Node::AuthTimeout),
      F("expire_time", &Node::ExpireTime));
}
constexpr auto Fields(const LANSubnet*) {
  return std::make_tuple(F("subnet", &LANSubnet::Subnet), F("enable", &LANSubnet::Enable));
}
constexpr auto Fields(const ExitNode*) {
  return std::make_tuple(F("device_name", &ExitNode::DeviceName), F("ip", &ExitNode::Ip));
}
constexpr auto Fields(const DeviceInfo*) {
  return std::make_tuple(F("device_name", &DeviceInfo::DeviceName), F("os", &DeviceInfo::OS));
}

template <typename Json, typename R>
void Encode(Json& j, const R& r) {
  j = Json::object();
  // The comma fold assigns from left to right, so an ordered_json keeps the order of the table; a
  // plain json sorts its keys anyway.
  std::apply([&](const auto&... f) { ((j[f.key] = r.*f.member), ...); },
             Fields(static_cast<const R*>(nullptr)));
}

template <typename Json, typename R>
void Decode(const Json& j, R& r) {
  if (j.is_null()) return;
  // Anything but an object is a type error, thrown by get_ref as nlohmann reports it.
  (void)j.template get_ref<const typename Json::object_t&>();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          auto it = j.find(field.key);
          // An absent key and an explicit null both leave the member alone. The null test has to
          // come before get_to, which throws when asked to turn null into a string or a number.
          if (it != j.end() && !it->is_null()) it->get_to(r.*field.member);
        };
        (one(f), ...);
      },
      Fields(static_cast<const R*>(nullptr)));
}

}  // namespace

// These must be ordinary functions in the namespace of the records for argument-dependent lookup
// to find them; the templates above are private to this translation unit.
#define ZERLA_CFG_DEFINE_JSON(Record)                                        \
  void to_json(nlohmann::json& j, const Record& r) { Encode(j, r); }         \
  void from_json(const nlohmann::json& j, Record& r) { Decode(j, r); }       \
  void to_json(nlohmann::ordered_json& j, const Record& r) { Encode(j, r); } \
  void from_json(const nlohmann::ordered_json& j, Record& r) { Decode(j, r); }
// Expands the macro once for each record in the list. A record added there also needs a Fields
// overload above, or the build fails.
ZERLA_CFG_JSON_RECORDS(ZERLA_CFG_DEFINE_JSON)
#undef ZERLA_CFG_DEFINE_JSON

}  // namespace zerla::cfg
