#pragma once

// The management API's web engine: routes with one-segment parameters, groups whose middleware
// applies to the routes added after it, engine-wide middleware that runs for every request (a
// matched one or not), trailing-slash redirects and a fallback for anything unmatched.
// Dispatch is pure: it takes a parsed request and what the connection knows, and leaves a
// response (or a WebSocket hand-over) in the RequestContext; the connection does the I/O.
// Threading: routes, middleware and the fallback are all added before the first request is
// served; from then on Handle may run on any number of threads at once.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.h"
#include "base/unique_fd.h"
#include "internal/util/api_template.h"
#include "internal/util/bounded_json.h"

namespace zerla::webServer {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A request body is decoded under these bounds: a deeper or larger value answers 503.
inline constexpr util::JSONLimits kBodyJSONLimits{.max_depth = 64, .max_values = 1 << 16};

// What the connection knows of a request's origin.
struct Peer {
  std::string remote_ip;  // the TCP peer's address
  int local_port = 0;     // the port the request came in on
  bool tls = false;
};

// Takes over a connection after the middleware let its upgrade through: the socket and the
// upgrade request, already read. Holds the calling thread until the client goes or ctx is done.
using WebSocketHandler =
    std::function<void(base::UniqueFd socket, const Request& upgrade, const base::Context& ctx)>;

// The client address with 127.0.0.1 the only trusted proxy: the TCP peer, unless that is
// 127.0.0.1 and X-Forwarded-For (read from the right) or else X-Real-IP names a usable address.
[[nodiscard]] std::string ClientIP(const Request& request, std::string_view remote_ip);

class RequestContext final : public util::APIResponder {
 public:
  RequestContext(const Request& request, Peer peer, base::Context ctx);

  [[nodiscard]] const Request& Req() const { return request_; }
  [[nodiscard]] const Peer& Connection() const { return peer_; }
  [[nodiscard]] const std::string& ClientIP() const { return client_ip_; }
  // Ends when the server stops or the client's connection goes.
  [[nodiscard]] const base::Context& Ctx() const { return ctx_; }
  // The request's path, without the query.
  [[nodiscard]] std::string_view Path() const { return path_; }
  // The first value of query parameter `key`, decoded; "" when absent.
  [[nodiscard]] std::string Query(std::string_view key) const;
  // The path parameter `key` of the matched route; "" when the route has none such.
  [[nodiscard]] std::string Param(std::string_view key) const;
  [[nodiscard]] bool IsWebSocketUpgrade() const;

  [[nodiscard]] Response& Res() { return response_; }
  // Answers `status` with the JSON `body`.
  void Respond(int status, std::string body) override;
  // Answers `status` with plain text.
  void Text(int status, std::string body);
  // Stops the chain: no later middleware or handler runs.
  void Abort() { aborted_ = true; }
  [[nodiscard]] bool IsAborted() const { return aborted_; }
  // Decodes the body as JSON into T under kBodyJSONLimits; a malformed or too deep body, or one
  // that does not fit T, answers 503 ErrorMsg with the decoder's text and gives nullopt.
  template <typename T>
  [[nodiscard]] std::optional<T> BindJSON();
  // Messages kept for the request log's last line.
  void AddError(std::string message) { errors_.push_back(std::move(message)); }
  [[nodiscard]] const std::vector<std::string>& Errors() const { return errors_; }

  // After Handle: the handler that takes the connection over instead of a response, if any.
  [[nodiscard]] const WebSocketHandler* HandOver() const {
    return hand_over_ ? &*hand_over_ : nullptr;
  }

 private:
  friend class Engine;
  friend class RouteGroup;
  [[nodiscard]] std::optional<nlohmann::json> BodyJSON();
  void AnswerDecodeError(std::string_view text);

  const Request& request_;
  Peer peer_;
  base::Context ctx_;
  std::string client_ip_;
  std::string path_;
  std::map<std::string, std::string, std::less<>> params_;
  Response response_;
  bool aborted_ = false;
  std::vector<std::string> errors_;
  std::optional<WebSocketHandler> hand_over_;
};

using Handler = std::function<void(RequestContext&)>;

class Engine;

// Routes below a common prefix. Middleware added with Use applies to the routes added after it,
// so routes added before stay as open as they were.
class RouteGroup {
 public:
  RouteGroup& Use(Handler middleware);
  [[nodiscard]] RouteGroup Group(std::string_view prefix) const;
  // `path` segments that start with ':' match any one non-empty segment.
  void Handle(boost::beast::http::verb method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler handler);
  void POST(std::string_view path, Handler handler);
  void PUT(std::string_view path, Handler handler);
  void DELETE(std::string_view path, Handler handler);
  // A GET route that, once the middleware and the engine's upgrade checks let it through, hands
  // the connection to `handler`. A request that is no upgrade answers 400.
  void WebSocket(std::string_view path, WebSocketHandler handler);

 private:
  friend class Engine;
  RouteGroup(Engine& engine, std::string prefix, std::vector<Handler> chain)
      : engine_(&engine), prefix_(std::move(prefix)), chain_(std::move(chain)) {}
  Engine* engine_;
  std::string prefix_;
  std::vector<Handler> chain_;
};

enum class Mode { kRelease, kDebug };

class Engine {
 public:
  explicit Engine(Mode mode = Mode::kRelease);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  [[nodiscard]] Mode GetMode() const { return mode_; }
  // Runs for every request, in the order added, before routing.
  void Use(Handler middleware);
  // Runs for every WebSocket route after its own middleware, right before the hand-over.
  void UseForUpgrades(Handler check);
  // The routes' root group.
  [[nodiscard]] RouteGroup Root() { return RouteGroup(*this, "", {}); }
  // For requests no route takes; without one they answer 404 "404 page not found".
  void NoRoute(Handler fallback);
  [[nodiscard]] bool HasNoRoute() const { return static_cast<bool>(no_route_); }

  // Runs the engine-wide middleware, then the matching route, a trailing-slash redirect or the
  // fallback. `rc` holds the answer afterwards.
  void Handle(RequestContext& rc) const;

 private:
  friend class RouteGroup;
  struct Route {
    boost::beast::http::verb method;
    std::vector<std::string> segments;
    std::vector<Handler> chain;  // group middleware, then the handler
  };
  void AddRoute(boost::beast::http::verb method, std::string path, std::vector<Handler> chain);
  const Route* Match(boost::beast::http::verb method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>* params) const;

  const Mode mode_;
  std::vector<Handler> global_;
  std::vector<Handler> upgrade_checks_;
  std::vector<Route> routes_;
  Handler no_route_;
};

// Answers 404 with "404 page not found", as for any unknown route.
void NotFound(RequestContext& rc);

template <typename T>
std::optional<T> RequestContext::BindJSON() {
  std::optional<nlohmann::json> json = BodyJSON();
  if (!json) return std::nullopt;
  try {
    return json->get<T>();
  } catch (const nlohmann::json::exception& e) {
    AnswerDecodeError(e.what());
    return std::nullopt;
  }
}

}  // namespace zerla::webServer
