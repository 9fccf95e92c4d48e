#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "internal/database/db.h"
#include "model/tables.h"

namespace zerla::service {

// A listening service of the host as the management API and the inventory report show it.
struct Service {
  std::string name;      // "22/tcp" unless a user named it
  std::string type;      // "ssh", "http", "https", "rdp", "vnc", "other", or a user's type
  std::string port;      // decimal
  std::string protocol;  // "tcp", "udp", or the socket type number
  bool operator==(const Service&) const = default;
};
void to_json(nlohmann::ordered_json& json, const Service& service);
// The management API's edit body: a missing key reads as empty; a value that is no text, or a
// body that is no object, is a decode error.
void from_json(const nlohmann::json& json, Service& service);

// A user's name and type for one port and protocol.
struct ServicesDB {
  database::Model model{};
  std::string Name{};
  std::string Type{};
  std::string Port{};
  std::string Protocol{};

  static constexpr std::string_view TableName() { return model::kServicesTable; }
  static std::vector<database::ColumnSpec<ServicesDB>> Columns() {
    return {database::Col<ServicesDB>("name", &ServicesDB::Name),
            database::Col<ServicesDB>("type", &ServicesDB::Type),
            database::Col<ServicesDB>("port", &ServicesDB::Port).UniqueIndex("idx_port_protocol"),
            database::Col<ServicesDB>("protocol", &ServicesDB::Protocol)
                .UniqueIndex("idx_port_protocol")};
  }
};

// The default type of a service: by port for TCP, "other" for everything else.
[[nodiscard]] std::string DefaultType(std::string_view protocol, uint16_t port);

// The host's listening sockets (TCP in LISTEN, UDP without a peer), one entry per port and
// protocol, with the stored names and types over the defaults. Reads without migrating: a
// missing table, or a failed lookup, keeps the defaults. Fails only when the sockets cannot be
// listed. The order is not defined.
[[nodiscard]] base::Result<std::vector<Service>> List();
[[nodiscard]] base::Result<std::vector<Service>> List(database::Db& db);

// Stores `name` and `type` for `port` and `protocol`: updates the stored row, or creates the
// table when needed and inserts one. A failed insert or update is returned.
[[nodiscard]] base::Result<void> Edit(const std::string& name, const std::string& type,
                                      const std::string& port, const std::string& protocol);
[[nodiscard]] base::Result<void> Edit(database::Db& db, const std::string& name,
                                      const std::string& type, const std::string& port,
                                      const std::string& protocol);

}  // namespace zerla::service
