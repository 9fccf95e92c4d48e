#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/dataPlane/tun/tun.h"

namespace zerla::tun::testing {

// Creates the TUN device `name` with the address `cidr` in the calling thread's namespace and
// brings it up into `out`; a failure fails the test, `out` then stays empty.
void OpenUp(std::string_view name, std::string cidr, std::optional<TUN>& out);

}  // namespace zerla::tun::testing
