#pragma once

// The management API's signed tokens: JSON Web Tokens in compact form under HMAC (HS256, HS384,
// HS512), whose claims hold `user`, `password` and, unless they are the controller's
// credentials, a numeric `exp`.
// Threading: pure functions; the settings are read only.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"

namespace zerla::middleware {

// What the installation provides; nothing here has a built-in value.
struct TokenSettings {
  std::string signing_key;  // HMAC secret, used as the bytes of its text
  std::string controller_user;
  std::string controller_password;
};

// The claims of `token` once its method, signature, `exp` and `nbf` hold at `now`. A method
// other than HMAC fails with "unexpected signing method: <alg>".
[[nodiscard]] base::Result<nlohmann::json> ParseToken(std::string_view token,
                                                      std::string_view signing_key,
                                                      base::WallTime now);

// True when `token` is acceptable: validly signed and in date, with `user` and `password`, and
// either those equal the controller's credentials or it carries an `exp`. An empty signing key
// or empty controller credentials refuse every token, so that an installation that forgot them
// is closed rather than open to anyone who signs with "".
[[nodiscard]] bool VerifyToken(std::string_view token, const TokenSettings& settings,
                               base::WallTime now);

// Signs `claims` with `alg` ("HS256", "HS384" or "HS512"); for tests and tools.
[[nodiscard]] base::Result<std::string> SignToken(const nlohmann::json& claims,
                                                  std::string_view alg,
                                                  std::string_view signing_key);

}  // namespace zerla::middleware
