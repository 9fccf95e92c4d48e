#pragma once

#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace zerla::cfg {

// Reads a link's expiry as neighbours store it, "2023-12-31 23:59:59 +0000 UTC": date, 24-hour
// time, a signed four-digit zone offset and a zone abbreviation, single blanks between. The
// offset fixes the instant; the abbreviation is only checked to be there.
[[nodiscard]] base::Result<base::WallTime> ParseExpireTime(std::string_view text);

}  // namespace zerla::cfg
