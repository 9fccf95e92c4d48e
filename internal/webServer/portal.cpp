/*
 * Serves the captive portal on top of the engine: one login route, and a fallback for what no
 * route takes. The fallback answers GETs for asset paths from the files built into the program,
 * with single byte ranges, and tries to redirect other requests to the login page while LiveAuth
 * holds. What is left gets the plain 404. The embedded folder is looked up once, when the router
 * is built, so a missing one shows at setup and not on a request.
 */
#include "internal/webServer/portal.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "internal/dataPlane/auth/redirect.h"
#include "internal/logger/logger.h"
#include "internal/util/api_template.h"

namespace zerla::webServer {
namespace {

namespace http = boost::beast::http;

// The address as the client asked for it, query included, for the redirect. A request without a
// Host header gives an empty host part.
std::string FullURL(const RequestContext& rc) {
  auto host = rc.Req().find(http::field::host);
  const std::string_view host_text =
      host == rc.Req().end() ? std::string_view()
                             : std::string_view(host->value().data(), host->value().size());
  return fmt::format("{}://{}{}", rc.Connection().tls ? "https" : "http", host_text,
                     std::string_view(rc.Req().target().data(), rc.Req().target().size()));
}

// A GET for one of these gets the file or a 404, never the redirect, so the login page can load
// its own parts.
bool IsAssetPath(std::string_view path) {
  return path == auth::kPortalPage || path.starts_with("/assets/") || path.ends_with(".svg") ||
         path.ends_with(".png");
}

// Lies within the file and covers at least one byte; ServeFile's arithmetic depends on both.
struct ByteRange {
  size_t first = 0;
  size_t length = 0;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" within `size`; nullopt when it cannot be
// met. Several ranges are answered with the whole file, as a client must accept.
std::optional<std::optional<ByteRange>> ParseRange(std::string_view header, size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit) || header.find(',') != std::string_view::npos) {
    return std::optional<ByteRange>();
  }
  header.remove_prefix(kUnit.size());
  const size_t dash = header.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole text must be digits. Empty text, signs, trailing characters and values too big for
  // size_t give nullopt.
  auto number = [](std::string_view text) -> std::optional<size_t> {
    size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const std::string_view from = header.substr(0, dash);
  const std::string_view to = header.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    auto n = number(to);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    // Asking for the last 500 bytes of a 200-byte file gives all 200, starting at 0.
    const size_t length = std::min(*n, size);
    return ByteRange{.first = size - length, .length = length};
  }
  auto first = number(from);
  // Also turns away an empty file, so size - 1 below cannot wrap.
  if (!first || *first >= size) return std::nullopt;
  size_t last = size - 1;
  if (!to.empty()) {
    auto end = number(to);
    if (!end || *end < *first) return std::nullopt;
    // An end past the file is cut back: "bytes=10-999" of 100 bytes gives last = 99 and a length
    // of 90.
    last = std::min(*end, size - 1);
  }
  return ByteRange{.first = *first, .length = last - *first + 1};
}

void ServeFile(RequestContext& rc, std::string_view path, std::string_view data) {
  Response& res = rc.Res();
  res.set(http::field::content_type, ContentType(path));
  res.set(http::field::accept_ranges, "bytes");
  auto header = rc.Req().find(http::field::range);
  if (header == rc.Req().end()) {
    res.result(http::status::ok);
    res.body() = std::string(data);
    return;
  }
  auto range = ParseRange({header->value().data(), header->value().size()}, data.size());
  if (!range) {
    res.result(http::status::range_not_satisfiable);
    // Tells the client the real size, so it can ask again with a range that fits.
    res.set(http::field::content_range, fmt::format("bytes */{}", data.size()));
    return;
  }
  if (!*range) {
    res.result(http::status::ok);
    res.body() = std::string(data);
    return;
  }
  res.result(http::status::partial_content);
  // The last position is inclusive, hence the - 1: first 10 and length 90 give "bytes 10-99/100".
  res.set(http::field::content_range,
          fmt::format("bytes {}-{}/{}", (*range)->first, (*range)->first + (*range)->length - 1,
                      data.size()));
  res.body() = std::string(data.substr((*range)->first, (*range)->length));
}

}  // namespace

std::optional<std::string_view> EmbedFileSystem::Open(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (const EmbeddedFile& file : files_) {
    // Compares prefix and path in place, without building a joined string. The size check makes
    // the two cover the whole name, so neither a partial name nor an overlap can match.
    if (file.path.size() == prefix_.size() + path.size() && file.path.starts_with(prefix_) &&
        file.path.ends_with(path)) {
      return file.data;
    }
  }
  return std::nullopt;
}

bool EmbedFileSystem::Exists(std::string_view /*prefix*/, std::string_view path) const {
  return Open(path).has_value();
}

EmbedFileSystem EmbedFolder(std::span<const EmbeddedFile> files, std::string_view sub_path) {
  // The slash keeps "dist" from matching a sibling such as "dist2/x".
  const std::string prefix = std::string(sub_path) + "/";
  for (const EmbeddedFile& file : files) {
    if (file.path.starts_with(prefix)) return EmbedFileSystem(files, prefix);
  }
  logger::WithFields({{"module", "webserver"}, {"function", "embed_folder"}})
      .Panic("embedded folder has no {}", sub_path);
  std::abort();  // Panic does not return
}

// Suffixes are matched case-sensitively; an unknown one falls back to plain bytes.
const char* ContentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// The handler holds ops by reference, so ops must outlive the engine it is added to. The files are
// shared because a std::function may be copied.
Handler PortalFallback(features::DataPlaneOperations& ops) {
  auto files = std::make_shared<const EmbedFileSystem>(EmbedFolder(PortalFiles(), "dist"));
  return [&ops, files](RequestContext& rc) {
    const std::string_view path = rc.Path();
    if (rc.Req().method() == http::verb::get && IsAssetPath(path)) {
      if (auto data = files->Open(path)) {
        ServeFile(rc, path, *data);
        return;
      }
      NotFound(rc);
      return;
    }
    // A true result means the redirect has been written to the response; on false the request
    // still needs its 404.
    if (ops.LiveAuth() && auth::RedirectToAuthPage(rc.Res(), rc.ClientIP(), FullURL(rc))) return;
    NotFound(rc);
  };
}

Handler PortalLoginHandler(features::DataPlaneOperations& ops) {
  return [&ops](RequestContext& rc) {
    auto input = rc.BindJSON<auth::PortalLoginInput>();
    // BindJSON has already written the 503 answer.
    if (!input) return;
    auth::LoginResult result = ops.PortalLogin(*input, rc.ClientIP());
    util::APITemplate(result.error, result.answer.dump(), rc);
  };
}

// The login route sits on the root group, so only engine-wide middleware runs before it.
void BuildPortalRouter(Engine& engine, features::DataPlaneOperations& ops) {
  engine.Root().POST(kPortalLoginRoute, PortalLoginHandler(ops));
  engine.NoRoute(PortalFallback(ops));
}

}  // namespace zerla::webServer
