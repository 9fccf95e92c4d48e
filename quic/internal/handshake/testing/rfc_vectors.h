#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/testing/hex.h"

namespace quic::handshake::testing {

// The scalar values of a JSON fixture in ../testdata, keyed by their dotted path
// ("client.key", "retry.packet"); numbers keep their text. A missing or malformed file fails the
// calling test and gives an empty map.
[[nodiscard]] std::map<std::string, std::string> LoadVectors(std::string_view file_name);

using ::base::testing::FromHex;

}  // namespace quic::handshake::testing
