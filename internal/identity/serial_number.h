#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/database/db.h"
#include "model/tables.h"

namespace zerla::identity {

// The device serial: the row with ID 1 of serial_number.
struct SerialNumberDB {
  database::Model model{};
  std::string SN{};  // column and JSON key "sn"

  static constexpr std::string_view TableName() { return model::kSerialNumberTable; }
  static std::vector<database::ColumnSpec<SerialNumberDB>> Columns() {
    return {database::Col<SerialNumberDB>("sn", &SerialNumberDB::SN)};
  }
};

// The device serial from the shared database. On first use it is made (a random version-4 UUID
// in its 36-character form) and stored as row 1; when that store fails the error is returned,
// so no caller ever holds a serial the database does not.
base::Result<std::string> LoadSN();
base::Result<std::string> LoadSN(database::Db& db);

// A random version-4 UUID, lower-case, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Stops the process
// when the system has no randomness to give.
std::string NewUUIDv4();

}  // namespace zerla::identity
