#pragma once

// Files built into the program (cmake/ZerlaEmbed.cmake writes their bytes).

#include <span>
#include <string_view>

namespace zerla::webServer {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, "/"-separated
  std::string_view data;
};

// The captive-portal page, its assets and the icons (internal/webServer/resource).
[[nodiscard]] std::span<const EmbeddedFile> PortalFiles();

}  // namespace zerla::webServer
