/*
 * Lists the services the host listens on and stores the names and types users give them. List
 * turns listening sockets into entries with default values, merges those that share a port and
 * protocol, then lays the stored row over each; Edit writes that row. The two meet on the port and
 * protocol as text, so an edit shows up only if it spells both the way List does, such as "22" and
 * "tcp".
 */
#include "internal/dataPlane/service/service.h"

#include <sys/socket.h>

#include <map>

#include <fmt/format.h>

#include "internal/database/handle.h"
#include "internal/system/sockets.h"

namespace zerla::service {
namespace {

// Values bind by position, so callers pass the port first and the protocol second.
constexpr std::string_view kByPortAndProtocol = "port = ? AND protocol = ?";

// UDP has no LISTEN state, so a datagram socket counts while its remote address is still the
// wildcard of either family, meaning it was never connected to a peer.
bool Listens(const system::Socket& socket) {
  if (socket.state == "LISTEN") return true;
  return socket.type == SOCK_DGRAM && (socket.remote_ip == "::" || socket.remote_ip == "0.0.0.0");
}

std::string ProtocolName(int type) {
  if (type == SOCK_STREAM) return "tcp";
  if (type == SOCK_DGRAM) return "udp";
  return std::to_string(type);
}

// Stored non-empty names and types replace the defaults; a failed lookup keeps them.
void ApplyStoredEdits(database::Db& db, Service& service) {
  auto rows = db.Where<ServicesDB>(kByPortAndProtocol, {service.port, service.protocol});
  if (!rows) return;
  for (const ServicesDB& row : *rows) {
    if (!row.Name.empty()) service.name = row.Name;
    if (!row.Type.empty()) service.type = row.Type;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const Service& service) {
  json = nlohmann::ordered_json{{"name", service.name},
                                {"type", service.type},
                                {"port", service.port},
                                {"protocol", service.protocol}};
}

// The get_ref call is there for its throw: find on a value that is no object just returns end, so
// without it an array would pass as a service with no keys set.
void from_json(const nlohmann::json& json, Service& service) {
  (void)json.get_ref<const nlohmann::json::object_t&>();
  auto read = [&json](const char* key, std::string& out) {
    // A null counts as a missing key and leaves the field as it was. A number throws in get_to, so
    // the port must come as "22", not 22.
    if (auto it = json.find(key); it != json.end() && !it->is_null()) it->get_to(out);
  };
  read("name", service.name);
  read("type", service.type);
  read("port", service.port);
  read("protocol", service.protocol);
}

std::string DefaultType(std::string_view protocol, uint16_t port) {
  if (protocol != "tcp") return "other";
  switch (port) {
    case 22:
      return "ssh";
    case 80:
      return "http";
    case 443:
      return "https";
    case 3389:
      return "rdp";
    // VNC uses 5900 plus the display number, so these are displays 0 to 2.
    case 5900:
    case 5901:
    case 5902:
      return "vnc";
    default:
      return "other";
  }
}

base::Result<std::vector<Service>> List() { return List(*database::Database()); }

base::Result<std::vector<Service>> List(database::Db& db) {
  auto sockets = system::ListSockets();
  if (!sockets) return std::unexpected(sockets.error());
  // Keyed by "port/protocol", so a service bound on both IPv4 and IPv6, or on several addresses,
  // gives one entry.
  std::map<std::string, Service> by_name;
  for (const system::Socket& socket : *sockets) {
    if (!Listens(socket)) continue;
    std::string protocol = ProtocolName(socket.type);
    std::string name = fmt::format("{}/{}", socket.local_port, protocol);
    // The first socket wins, which loses nothing: the entry is built from the port and protocol
    // alone, so a duplicate would be identical.
    by_name.try_emplace(name, Service{.name = name,
                                      .type = DefaultType(protocol, socket.local_port),
                                      .port = std::to_string(socket.local_port),
                                      .protocol = protocol});
  }
  std::vector<Service> services;
  services.reserve(by_name.size());
  for (auto& [name, service] : by_name) {
    // Runs after merging, so there is one lookup per entry. A stored name changes the entry but
    // not its map key.
    ApplyStoredEdits(db, service);
    services.push_back(std::move(service));
  }
  return services;
}

base::Result<void> Edit(const std::string& name, const std::string& type, const std::string& port,
                        const std::string& protocol) {
  return Edit(*database::Database(), name, type, port, protocol);
}

base::Result<void> Edit(database::Db& db, const std::string& name, const std::string& type,
                        const std::string& port, const std::string& protocol) {
  // A lookup without a result, be it for lack of a row or of the table, leads on to the insert
  // below.
  if (db.First<ServicesDB>(kByPortAndProtocol, {port, protocol})) {
    // Empty values are stored too. ApplyStoredEdits skips them, so editing with an empty name or
    // type brings the default back.
    auto updated = db.Update<ServicesDB>(kByPortAndProtocol, {port, protocol},
                                         {{"name", name}, {"type", type}});
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  // The table must exist before Create, and this is the one place that makes it, since List only
  // reads.
  if (auto migrated = db.AutoMigrate<ServicesDB>(); !migrated) {
    return std::unexpected(migrated.error());
  }
  ServicesDB row{.model = {}, .Name = name, .Type = type, .Port = port, .Protocol = protocol};
  if (auto created = db.Create(row); !created) return std::unexpected(created.error());
  return {};
}

}  // namespace zerla::service
