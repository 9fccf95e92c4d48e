#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "internal/util/conn.h"

namespace zerla::util {

struct HTTPRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // "http://host[:port]/path?query"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Host and Content-Length
};

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// An HTTP/1.1 client, one connection per request, over whatever `Dialer` it was given (a kernel
// TCP socket by default). The time-out bounds the whole exchange, dial to last body byte; zero
// means no limit. Copyable and usable from any thread; each Do() is independent.
class HTTPClient {
 public:
  explicit HTTPClient(base::Duration timeout, Dialer dialer = DialTCP)
      : timeout_(timeout), dialer_(std::move(dialer)) {}

  [[nodiscard]] base::Duration Timeout() const { return timeout_; }

  // Sends `request` and reads the whole answer. Any status is an answer; errors are for a bad
  // URL, a failed dial, a broken or malformed exchange and the time-out (IsTimeout() true).
  [[nodiscard]] base::Result<HTTPResponse> Do(const HTTPRequest& request) const;

 private:
  base::Duration timeout_;
  Dialer dialer_;
};

// The parts of an "http://" URL the client needs.
struct HTTPURL {
  std::string host;  // without brackets for an IPv6 literal
  uint16_t port = 80;
  std::string target;  // path and query, "/" at least
  std::string host_header;
};
[[nodiscard]] base::Result<HTTPURL> ParseHTTPURL(const std::string& url);

}  // namespace zerla::util
