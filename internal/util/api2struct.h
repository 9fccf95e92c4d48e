#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"

namespace zerla::util {

// One request through NewHTTPClient(timeout), no headers added. A 200 answer gives its body;
// any other status gives an error whose text is the answer's body itself.
[[nodiscard]] base::Result<std::string> APIRequest(const std::string& method,
                                                   const std::string& url, std::string body,
                                                   base::Duration timeout);

// APIRequest with the JSON answer decoded into T: an empty 200 body gives T{}; a body that is
// not T's JSON is an error.
template <typename T>
[[nodiscard]] base::Result<T> API2Struct(const std::string& method, const std::string& url,
                                         std::string body, base::Duration timeout) {
  auto answer = APIRequest(method, url, std::move(body), timeout);
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return T{};
  try {
    return nlohmann::json::parse(*answer).get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(fmt::format("decode answer of {}: {}", url, e.what())));
  }
}

}  // namespace zerla::util
