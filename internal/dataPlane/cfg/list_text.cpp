/*
 * Converts lists to comma-joined text and back; nothing is escaped, so an entry must not contain a
 * comma itself.
 */
#include "internal/dataPlane/cfg/list_text.h"

namespace zerla::cfg {

std::string JoinList(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i];
  }
  return out;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last entry `comma` is npos, and substr cuts the oversized count to what is left.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace zerla::cfg
