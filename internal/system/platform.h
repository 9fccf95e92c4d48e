#pragma once

#include <string>
#include <string_view>

#include "internal/system/fact.h"

namespace zerla::system {

// The image architecture name of this machine ("amd64", "arm64v8", "arm32v7", ...), or empty
// text when the machine type is not known or cannot be read.
[[nodiscard]] std::string GetArchitecture();
// The same for a given machine type; "armhf" reads /etc/os-release below the file-system root.
[[nodiscard]] std::string ArchitectureFor(std::string_view machine);

// "Windows", "macOS", "OpenWrt", "Linux" or "unknown"; fallback "unknown".
[[nodiscard]] Fact GetOS();
// The same for an operating-system name ("linux") and a platform name ("openwrt").
[[nodiscard]] std::string OSNameFor(std::string_view os, std::string_view platform);

}  // namespace zerla::system
