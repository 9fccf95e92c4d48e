#pragma once

#include <string>
#include <string_view>

namespace zerla::util {

// For logs: a text of 8 bytes or more becomes its first 4 bytes, "..." and its last 4 bytes
// ("12D3...xYz9"); shorter texts come back unchanged.
[[nodiscard]] std::string ShortString(std::string_view text);

}  // namespace zerla::util
