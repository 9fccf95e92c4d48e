#pragma once

// A JSON reader for text from outside (a local socket, a web request) that stops building as
// soon as the value grows past what the caller will hold: too deep a tree would overflow the
// stack of whoever copies or prints it later, and a text of tiny values ("[{},{},…]") builds a
// tree many times its size.
// Errors: the parser's text for malformed input (without nlohmann's "[json.exception…] " tag);
// a bound reached fails with a JSONLimitExceeded payload, as soon as the reader gets there.

#include <cstddef>
#include <istream>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zerla::util {

// The payload of a parse refused by its limits: the bound it reached. kBytes is for readers that
// also bound the length of the text they feed in.
struct JSONLimitExceeded {
  enum class Bound { kBytes, kDepth, kValues };
  Bound bound = Bound::kBytes;
};

// What one value may make us hold. The defaults bound nothing.
struct JSONLimits {
  int max_depth = std::numeric_limits<int>::max();  // the outer object or list counts as 1
  // Every object, list, string, number, boolean and null counts as one; keys come with a value.
  size_t max_values = std::numeric_limits<size_t>::max();
};

// Parses `text`, which must hold one JSON value and nothing else but white space.
[[nodiscard]] base::Result<nlohmann::json> ParseBoundedJSON(std::string_view text,
                                                            const JSONLimits& limits);
// Parses one JSON value from `in` and stops at its last byte: nothing after it is read, so a
// stream that stays open after the value does not block the parse.
[[nodiscard]] base::Result<nlohmann::json> ParseBoundedJSON(std::istream& in,
                                                            const JSONLimits& limits);

}  // namespace zerla::util
