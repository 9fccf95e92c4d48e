#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace p2p::multiaddr {

// The TXT records in a DNS answer message, each record's character strings joined; answers of
// other types (a CNAME on the way) are skipped. The message comes off the network: every
// length is checked against what is there.
[[nodiscard]] base::Result<std::vector<std::string>> ParseTxtAnswer(base::ByteSpan message);

}  // namespace p2p::multiaddr
