/*
 * Turns hex text into bytes for tests, two digits at a time, so "0aff" gives 0x0a and 0xff.
 */
#include "base/testing/hex.h"

#include <string>

#include <gtest/gtest.h>

namespace base::testing {

Bytes FromHex(std::string_view hex) {
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace base::testing
