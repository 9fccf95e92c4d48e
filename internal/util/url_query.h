#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerla::util {

// `text` escaped for a URL query: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte "%XX".
[[nodiscard]] std::string QueryEscape(std::string_view text);

// "k1=v1&k2=v2", sorted by key (stable for equal keys), keys and values escaped.
[[nodiscard]] std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace zerla::util
