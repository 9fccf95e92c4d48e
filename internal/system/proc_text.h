#pragma once

#include <string_view>
#include <vector>

namespace zerla::system {

// Splitting of the line- and column-oriented text of /proc, /sys and /etc files.

// `s` without white space at either end.
[[nodiscard]] std::string_view Trim(std::string_view s);
// The lines of `text`, without their line ends; a last line without one counts too.
[[nodiscard]] std::vector<std::string_view> Lines(std::string_view text);
// The words of `line`, separated by runs of spaces and tabs.
[[nodiscard]] std::vector<std::string_view> Words(std::string_view line);

}  // namespace zerla::system
