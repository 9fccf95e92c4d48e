#pragma once

#include <string_view>

#include "base/bytes.h"

namespace base::testing {

// The bytes of a hex text from a test vector (even length, either case); a malformed text fails
// the calling test.
[[nodiscard]] Bytes FromHex(std::string_view hex);

}  // namespace base::testing
