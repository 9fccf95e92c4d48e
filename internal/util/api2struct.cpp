/*
 * Sends one HTTP request through a client made for that call alone, passes a failed exchange on
 * with its own error, and moves the body out of a 200 answer.
 */
#include "internal/util/api2struct.h"

#include "internal/util/http_client_factory.h"

namespace zerla::util {

base::Result<std::string> APIRequest(const std::string& method, const std::string& url,
                                     std::string body, base::Duration timeout) {
  auto answer = NewHTTPClient(timeout).Do(
      HTTPRequest{.method = method, .url = url, .body = std::move(body), .headers = {}});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(base::Error(answer->body));
  return std::move(answer->body);
}

}  // namespace zerla::util
