/*
 * Converts the payload records to and from JSON through the to_json and from_json overloads that
 * nlohmann::json finds by argument type, which is how EncodeRecord and DecodeRecord reach them.
 * Writers put out every key, even for default values. Readers check the outer value with Readable
 * and then take key by key with Read, which leaves absent fields alone, so they count on a freshly
 * constructed record. Type errors are thrown, and DecodeRecord turns them into a failed result.
 */
#include "internal/dataPlane/agentToAgent/records.h"

namespace zerla::agentToAgent {
namespace {

using Json = nlohmann::json;

// Reads `key` into `out` unless it is missing or null, as a record's reader does.
template <typename T>
void Read(const Json& j, const char* key, T& out) {
  // get_to throws when the value has the wrong type, so "yes" for a bool is refused and not
  // converted.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// False for null, which reads as the zero record; anything else but an object is a type error.
bool Readable(const Json& j) {
  // The get_ref below is there for its throw on a non-object. Without it find would return end()
  // for an array, and [true] would pass as a record of zero values.
  if (j.is_null()) return false;
  (void)j.get_ref<const Json::object_t&>();
  return true;
}

}  // namespace

// The inner braces matter: a list of pairs that each start with a string becomes an object, while
// {"enable", true} alone would become an array.
void to_json(Json& j, const ExitNodeModeInput& r) { j = {{"enable", r.enable}}; }
void from_json(const Json& j, ExitNodeModeInput& r) {
  if (Readable(j)) Read(j, "enable", r.enable);
}

void to_json(Json& j, const ExitNodeModeOutput& r) {
  j = {{"enable", r.enable}, {"status", r.status}};
}
void from_json(const Json& j, ExitNodeModeOutput& r) {
  if (!Readable(j)) return;
  Read(j, "enable", r.enable);
  Read(j, "status", r.status);
}

void to_json(Json& j, const LANSubnetSharingInput& r) {
  j = {{"enable", r.enable}, {"list", r.list}};
}
void from_json(const Json& j, LANSubnetSharingInput& r) {
  if (!Readable(j)) return;
  Read(j, "enable", r.enable);
  // Each element goes through the reader for LANSubnet, and one bad element fails the whole
  // record. Fields read before it are already set, but DecodeRecord drops the half-read record.
  Read(j, "list", r.list);
}

void to_json(Json& j, const LANSubnetSharingOutput& r) {
  j = {{"enable", r.enable}, {"list", r.list}, {"status", r.status}};
}
void from_json(const Json& j, LANSubnetSharingOutput& r) {
  if (!Readable(j)) return;
  Read(j, "enable", r.enable);
  Read(j, "list", r.list);
  Read(j, "status", r.status);
}

void to_json(Json& j, const RouteToExitInput& r) {
  j = {{"enable", r.enable}, {"exit_node", r.exit_node}, {"subnets", r.subnets}};
}
void from_json(const Json& j, RouteToExitInput& r) {
  if (!Readable(j)) return;
  Read(j, "enable", r.enable);
  // A nested record keeps its own defaults when the key is missing or null.
  Read(j, "exit_node", r.exit_node);
  Read(j, "subnets", r.subnets);
}

// The keys of RouteToExitInput plus "status", so this form can also be read as the input record,
// which ignores the extra key.
void to_json(Json& j, const RouteToExitOutput& r) {
  j = {{"enable", r.enable},
       {"exit_node", r.exit_node},
       {"subnets", r.subnets},
       {"status", r.status}};
}
void from_json(const Json& j, RouteToExitOutput& r) {
  if (!Readable(j)) return;
  Read(j, "enable", r.enable);
  Read(j, "exit_node", r.exit_node);
  Read(j, "subnets", r.subnets);
  Read(j, "status", r.status);
}

void to_json(Json& j, const RenameInput& r) { j = {{"device_name", r.device_name}}; }
void from_json(const Json& j, RenameInput& r) {
  if (Readable(j)) Read(j, "device_name", r.device_name);
}

void to_json(Json& j, const Output& r) { j = {{"status", r.status}}; }
void from_json(const Json& j, Output& r) {
  if (Readable(j)) Read(j, "status", r.status);
}

void to_json(Json& j, const AgentToAgentInfo& r) {
  j = {{"id", r.id},
       {"device_info", r.device_info},
       {"exit_node_mode", r.exit_node_mode},
       {"lan_subnet_sharing", r.lan_subnet_sharing},
       {"route_to_exit", r.route_to_exit}};
}
// A part that is missing reads as its zero record, for instance exit-node mode off, and
// SaveAgentToAgentInfo then stores it like a value that was sent.
void from_json(const Json& j, AgentToAgentInfo& r) {
  if (!Readable(j)) return;
  Read(j, "id", r.id);
  Read(j, "device_info", r.device_info);
  Read(j, "exit_node_mode", r.exit_node_mode);
  Read(j, "lan_subnet_sharing", r.lan_subnet_sharing);
  Read(j, "route_to_exit", r.route_to_exit);
}

}  // namespace zerla::agentToAgent
