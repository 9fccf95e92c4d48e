/*
 * Fetches the device serial from the database, or generates a UUID and stores it under ID 1 when
 * the lookup yields nothing, returning the new value only after the insert succeeds.
 */
#include "internal/identity/serial_number.h"

#include <array>

#include <fmt/format.h>

#include "base/random.h"
#include "internal/database/handle.h"

namespace zerla::identity {

std::string NewUUIDv4() {
  std::array<uint8_t, 16> b{};
  base::SecureRandom(b);
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  // Keeps six random bits below a leading binary 10, so 0xff becomes 0xbf and the fourth group
  // starts with 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

base::Result<std::string> LoadSN(database::Db& db) {
  auto stored = db.First<SerialNumberDB>("id = ?", {1});
  if (stored) return stored->SN;
  // No table or no row yet: make the serial once and keep it.
  if (auto migrated = db.AutoMigrate<SerialNumberDB>(); !migrated) {
    return std::unexpected(base::Errorf("failed to store the device serial: {}", migrated.error()));
  }
  SerialNumberDB fresh{.model = {.ID = 1}, .SN = NewUUIDv4()};
  if (auto created = db.Create(fresh); !created) {
    return std::unexpected(base::Errorf("failed to store the device serial: {}", created.error()));
  }
  return fresh.SN;
}

base::Result<std::string> LoadSN() { return LoadSN(*database::Database()); }

}  // namespace zerla::identity
