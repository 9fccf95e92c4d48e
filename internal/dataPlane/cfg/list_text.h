#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zerla::cfg {

// Lists are stored as one text, the entries joined with ",".
[[nodiscard]] std::string JoinList(const std::vector<std::string>& entries);
// The entries of a stored list; an empty text is an empty list, "a,,b" three entries.
[[nodiscard]] std::vector<std::string> SplitList(std::string_view text);

}  // namespace zerla::cfg
