#pragma once

// The control plane's log entries: module "controlplane" and the operation under "fn".

#include <string_view>

#include "internal/logger/logger.h"

namespace zerla::controlPlane::p2p {

[[nodiscard]] logger::EntryBuilder Log(std::string_view fn);

}  // namespace zerla::controlPlane::p2p
