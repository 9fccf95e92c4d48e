/*
 * Routes a parsed request to its handlers and leaves the answer in the RequestContext. RouteGroup
 * only gathers a prefix and a middleware chain during setup; each route it adds reaches
 * Engine::AddRoute with its own copy of that chain. Engine::Handle then goes through the global
 * middleware, Match, the route's chain, the slash redirect and the fallback, and an abort in the
 * middleware or the chain ends the walk. Path parameters, response, abort flag and hand-over
 * travel in the context, so serving a request changes nothing in the Engine.
 */
#include "internal/webServer/engine.h"

#include <arpa/inet.h>

#include <utility>  // before Beast, for GCC 12 in C++23 mode

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "internal/logger/logger.h"
#include "internal/util/json.h"

namespace zerla::webServer {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kLoopback = "127.0.0.1";

const logger::EntryBuilder& Log() {
  static const auto log = logger::WithFields({{"module", "webserver"}, {"function", "engine"}});
  return log;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// inet_pton needs a terminated string, which a view does not promise, hence the copy. Sixteen
// bytes hold an IPv6 address, the larger of the two forms.
bool IsIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::string> FromForwardedFor(std::string_view header) {
  std::vector<std::string_view> entries;
  for (size_t start = 0;;) {
    const size_t comma = header.find(',', start);
    entries.push_back(Trim(header.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!IsIP(*it)) return std::nullopt;
    if (*it != kLoopback) return std::string(*it);
  }
  // Reached when all entries are loopback. The split pushes at least one entry, so front() is
  // valid.
  return std::string(entries.front());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query key or value: "+" is a space, "%XX" a byte; a broken escape is kept as written.
std::string QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%2B" becomes 2 * 16 + 11 = 43, the byte for '+'. The loop's own ++i skips the percent
      // sign, the line below the two digits.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A trailing slash yields a final empty segment: "/a/b" gives {a, b} and "/a/b/" gives {a, b, ""}.
// Match relies on this to tell the two apart. The bound is <= so that the empty part after the
// last slash is still taken.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Leaves one slash at the seam: "/api/" with "/x" and "/api" with "x" both give "/api/x".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string joined(prefix);
  if (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (path.empty() || path.front() != '/') joined.push_back('/');
  joined.append(path);
  return joined;
}

}  // namespace

std::string ClientIP(const Request& request, std::string_view remote_ip) {
  // Any other peer could write whatever it likes into the headers, so they are not read for it.
  if (remote_ip != kLoopback) return std::string(remote_ip);
  if (auto it = request.find("X-Forwarded-For"); it != request.end()) {
    if (auto ip = FromForwardedFor({it->value().data(), it->value().size()})) return *ip;
  }
  if (auto it = request.find("X-Real-IP"); it != request.end()) {
    const std::string_view ip = Trim({it->value().data(), it->value().size()});
    if (IsIP(ip)) return std::string(ip);
  }
  return std::string(remote_ip);
}

// Keeps a reference to the request, which must outlive the context. The response starts as 404, so
// a handler that writes nothing answers with that status.
RequestContext::RequestContext(const Request& request, Peer peer, base::Context ctx)
    : request_(request), peer_(std::move(peer)), ctx_(std::move(ctx)) {
  // The parameter was moved from above, so the address has to come from the member.
  client_ip_ = webServer::ClientIP(request_, peer_.remote_ip);
  const std::string_view target(request_.target().data(), request_.target().size());
  path_ = std::string(target.substr(0, target.find('?')));
  response_.version(request_.version());
  response_.result(http::status::not_found);
}

std::string RequestContext::Query(std::string_view key) const {
  const std::string_view target(request_.target().data(), request_.target().size());
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    // The pair is split before decoding, so an escaped "&" or "=" stays part of its key or value.
    if (QueryUnescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

std::string RequestContext::Param(std::string_view key) const {
  auto it = params_.find(key);
  return it == params_.end() ? "" : it->second;
}

bool RequestContext::IsWebSocketUpgrade() const {
  return boost::beast::websocket::is_upgrade(request_);
}

void RequestContext::Respond(int status, std::string body) {
  response_.result(static_cast<unsigned>(status));
  response_.set(http::field::content_type, "application/json; charset=utf-8");
  response_.body() = std::move(body);
}

void RequestContext::Text(int status, std::string body) {
  response_.result(static_cast<unsigned>(status));
  response_.set(http::field::content_type, "text/plain; charset=utf-8");
  response_.body() = std::move(body);
}

// First half of BindJSON: the bounded parse. The error is already answered and the chain aborted
// when this gives nullopt, so callers just return.
std::optional<nlohmann::json> RequestContext::BodyJSON() {
  auto json = util::ParseBoundedJSON(request_.body(), kBodyJSONLimits);
  if (!json) {
    AnswerDecodeError(json.error().Message());
    return std::nullopt;
  }
  return std::move(*json);
}

void RequestContext::AnswerDecodeError(std::string_view text) {
  // nlohmann's type errors start with a "[json.exception.…] " tag that tells a client nothing.
  if (text.starts_with("[json.exception.")) {
    if (const size_t end = text.find("] "); end != std::string_view::npos)
      text.remove_prefix(end + 2);
  }
  // The parser's text quotes the body, which may be no UTF-8: it is replaced, not thrown over.
  Respond(503, util::EncodeJSON(nlohmann::ordered_json(
                   util::ErrorMsg{.Status = false, .Error = std::string(text)})));
  AddError(std::string(text));
  Abort();
}

RouteGroup& RouteGroup::Use(Handler middleware) {
  chain_.push_back(std::move(middleware));
  return *this;
}

// The chain is copied, so a later Use on this group does not reach the subgroup.
RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(*engine_, JoinPath(prefix_, prefix), chain_);
}

void RouteGroup::Handle(http::verb method, std::string_view path, Handler handler) {
  std::vector<Handler> chain = chain_;
  chain.push_back(std::move(handler));
  engine_->AddRoute(method, JoinPath(prefix_, path), std::move(chain));
}

void RouteGroup::GET(std::string_view path, Handler handler) {
  Handle(http::verb::get, path, std::move(handler));
}
void RouteGroup::POST(std::string_view path, Handler handler) {
  Handle(http::verb::post, path, std::move(handler));
}
void RouteGroup::PUT(std::string_view path, Handler handler) {
  Handle(http::verb::put, path, std::move(handler));
}
void RouteGroup::DELETE(std::string_view path, Handler handler) {
  Handle(http::verb::delete_, path, std::move(handler));
}

void RouteGroup::WebSocket(std::string_view path, WebSocketHandler handler) {
  // The route captures the engine and not the group, which may be gone by the time a request comes
  // in.
  const Engine* engine = engine_;
  GET(path, [engine, handler = std::move(handler)](RequestContext& rc) {
    if (!rc.IsWebSocketUpgrade()) {
      rc.Text(400, "Bad Request");
      return;
    }
    // The checks are read per request, so one added after this route still applies to it.
    for (const Handler& check : engine->upgrade_checks_) {
      check(rc);
      if (rc.IsAborted()) return;
    }
    // Copied, not moved, because the same route serves further requests.
    rc.hand_over_ = handler;
  });
}

Engine::Engine(Mode mode) : mode_(mode) {}

void Engine::Use(Handler middleware) { global_.push_back(std::move(middleware)); }

void Engine::UseForUpgrades(Handler check) { upgrade_checks_.push_back(std::move(check)); }

void Engine::NoRoute(Handler fallback) { no_route_ = std::move(fallback); }

void Engine::AddRoute(http::verb method, std::string path, std::vector<Handler> chain) {
  if (mode_ == Mode::kDebug) {
    Log().Debug("route {} {} ({} handlers)", std::string_view(http::to_string(method)), path,
                chain.size());
  }
  routes_.push_back(Route{.method = method, .segments = Segments(path), .chain = std::move(chain)});
}

// Routes are tried in the order they were added and the first fit wins, so "/items/:id" hides a
// later "/items/all". Methods must be equal: a GET route does not take HEAD. Parameter values are
// the raw path text, with no escapes decoded.
const Engine::Route* Engine::Match(http::verb method, std::string_view path,
                                   std::map<std::string, std::string, std::less<>>* params) const {
  const std::vector<std::string> segments = Segments(path);
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    // Collected apart so that a route failing halfway leaves nothing in the caller's parameters.
    std::map<std::string, std::string, std::less<>> found;
    bool matches = true;
    for (size_t i = 0; i < segments.size() && matches; ++i) {
      const std::string& want = route.segments[i];
      if (!want.empty() && want.front() == ':') {
        matches = !segments[i].empty();
        found[want.substr(1)] = segments[i];
      } else {
        matches = want == segments[i];
      }
    }
    if (!matches) continue;
    if (params != nullptr) *params = std::move(found);
    return &route;
  }
  return nullptr;
}

void Engine::Handle(RequestContext& rc) const {
  for (const Handler& middleware : global_) {
    middleware(rc);
    if (rc.IsAborted()) return;
  }
  const http::verb method = rc.Req().method();
  if (const Route* route = Match(method, rc.Path(), &rc.params_)) {
    for (const Handler& handler : route->chain) {
      handler(rc);
      if (rc.IsAborted()) return;
    }
    return;
  }
  const std::string_view path = rc.Path();
  // "/" is left out, as removing its slash would leave an empty path.
  if (path.size() > 1) {
    const std::string other =
        path.back() == '/' ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
    // Only a probe, so no parameters are wanted; the route's own middleware does not run before
    // the redirect.
    if (Match(method, other, nullptr) != nullptr) {
      const std::string_view target(rc.Req().target().data(), rc.Req().target().size());
      const size_t question = target.find('?');
      std::string location = other;
      if (question != std::string_view::npos) location.append(target.substr(question));
      // 307 makes the client repeat the same method and body, which a 301 does not ensure for a
      // POST.
      rc.Res().result(method == http::verb::get ? http::status::moved_permanently
                                                : http::status::temporary_redirect);
      rc.Res().set(http::field::location, location);
      return;
    }
  }
  if (no_route_) {
    no_route_(rc);
    return;
  }
  NotFound(rc);
}

void NotFound(RequestContext& rc) { rc.Text(404, "404 page not found"); }

}  // namespace zerla::webServer
