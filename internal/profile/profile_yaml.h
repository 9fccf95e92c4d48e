#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/profile/profile.h"

namespace zerla::profile {

// The list file: a mapping with the single key "profiles", a sequence of {name,
// database_name, in_used}. A missing or null "profiles" reads as an empty list.
base::Result<std::string> EncodeProfiles(const std::vector<Profile>& profiles);
base::Result<std::vector<Profile>> DecodeProfiles(std::string_view text);

}  // namespace zerla::profile
