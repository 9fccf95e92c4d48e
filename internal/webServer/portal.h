#pragma once

// The captive portal's share of the management servers: the embedded page and its assets, the
// fallback for requests no route takes, the login route, and the router of the listener on the
// node's tunnel address, which LAN devices are sent to.
// Threading: the handlers keep no state; `ops` is thread-safe and outlives them.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/features/data_plane_operations.h"
#include "internal/webServer/embedded_files.h"
#include "internal/webServer/engine.h"

namespace zerla::webServer {

inline constexpr std::string_view kPortalLoginRoute = "/api/v1/dataplane/portal/login";

// An embedded folder served as a web root.
class EmbedFileSystem {
 public:
  EmbedFileSystem(std::span<const EmbeddedFile> files, std::string prefix)
      : files_(files), prefix_(std::move(prefix)) {}
  // The file at URL path `path` ("/assets/x.js"), if there is one.
  [[nodiscard]] std::optional<std::string_view> Open(std::string_view path) const;
  [[nodiscard]] bool Exists(std::string_view prefix, std::string_view path) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::string prefix_;  // "sub/folder/"
};

// The sub-folder `sub_path` of `files` ("dist"). A sub-folder that holds no file stops the
// process: the built-in folder always has it.
[[nodiscard]] EmbedFileSystem EmbedFolder(std::span<const EmbeddedFile> files,
                                          std::string_view sub_path);

// The content type a file server gives `path`, by its extension.
[[nodiscard]] const char* ContentType(std::string_view path);

// For unmatched requests: GET of the page, of a path below /assets/ or of a .svg or .png is
// served from the embedded folder (404 when it is not there); anything else gets the data
// plane's portal redirect while the portal is on, else 404 "404 page not found".
[[nodiscard]] Handler PortalFallback(features::DataPlaneOperations& ops);

// POST of the portal page's login: {"Username", "Password"} for the client's own address.
[[nodiscard]] Handler PortalLoginHandler(features::DataPlaneOperations& ops);

// The router of the tunnel-address listener: the login route and the fallback, nothing else.
void BuildPortalRouter(Engine& engine, features::DataPlaneOperations& ops);

}  // namespace zerla::webServer
