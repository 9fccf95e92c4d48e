#pragma once

// The user agent identify announces when the node sets none: the program's module path and
// version from the build record, "module@version". A development build's version is the first
// 9 characters of its source revision, with "-dirty" when the tree had uncommitted changes.

#include <optional>
#include <string>

#include "base/build_info.h"

namespace p2p::identify::useragent {

using base::BuildInfo;

// Without a record, or without a version, the stack's own name.
[[nodiscard]] std::string FromBuildInfo(const std::optional<BuildInfo>& info);

// FromBuildInfo(ReadBuildInfo()), made once.
[[nodiscard]] const std::string& DefaultUserAgent();

}  // namespace p2p::identify::useragent
