#pragma once

// Talking to a management server the way a client does, over a real TCP connection, and running
// a request through an engine without one.

#include <map>
#include <string>
#include <string_view>

#include "base/time.h"
#include "base/unique_fd.h"
#include "internal/webServer/engine.h"

namespace zerla::webServer::testing {

struct RawResponse {
  int status = 0;                              // 0: no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Connects to 127.0.0.1:`port` (or `ip`), sends `bytes`, ends its sending side when
// `half_close`, and returns all that comes back until the server closes or `watchdog` passes.
[[nodiscard]] std::string Exchange(int port, std::string_view bytes, bool half_close = true,
                                   base::Duration watchdog = base::seconds(10),
                                   const std::string& ip = "127.0.0.1");
// A connected TCP socket to `ip`:`port`, or none.
[[nodiscard]] base::UniqueFd Connect(const std::string& ip, int port);
// True once the server closed `fd` (a read sees the end) within `watchdog`.
[[nodiscard]] bool ClosedWithin(int fd, base::Duration watchdog);
// The first response of `raw`.
[[nodiscard]] RawResponse ParseResponse(std::string_view raw);
// One request "METHOD target" with `headers` ("Name: value\r\n" lines) and `body`, closing.
[[nodiscard]] std::string RequestText(std::string_view method, std::string_view target,
                                      std::string_view headers = "", std::string_view body = "");

// Runs `request` through `engine` as if it came from `peer`.
[[nodiscard]] Response Handle(const Engine& engine, const Request& request,
                              const Peer& peer = {.remote_ip = "127.0.0.1", .local_port = 8080});
[[nodiscard]] Request MakeRequest(
    boost::beast::http::verb method, std::string_view target,
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
    std::string body = "");

}  // namespace zerla::webServer::testing
