/*
 * Shortens text by joining its two ends.
 */
#include "internal/util/short_string.h"

#include <fmt/format.h>

namespace zerla::util {

std::string ShortString(std::string_view text) {
  // Below 8 bytes the two ends would overlap.
  if (text.size() < 8) return std::string(text);
  return fmt::format("{}...{}", text.substr(0, 4), text.substr(text.size() - 4));
}

}  // namespace zerla::util
