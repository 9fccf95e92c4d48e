/*
 * Checks and makes compact signed tokens: three base64url segments joined by dots. ParseToken
 * splits the text, picks the digest from the header, checks the signature over the first two
 * segments, and only then decodes the claims and tests their times. VerifyToken builds on it and
 * adds the credential rules, while SignToken produces the same layout through the same helpers. No
 * state is kept, and the caller passes in the time.
 */
#include "api/middleware/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "internal/util/bounded_json.h"
#include "p2p-stack/multiformats/multibase.h"

namespace zerla::middleware {
namespace {

namespace mf = p2p::multiformats;

// A token's header and claims are a handful of flat fields.
constexpr util::JSONLimits kTokenJSONLimits{.max_depth = 8, .max_values = 256};

// The match is exact and case-sensitive; any other name, such as none or RS256, gives nullptr,
// which both callers turn into an error.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// The multibase form starts with a one-character prefix that tokens do not carry, so it is cut off
// here and put back as "u" in FromBase64Url.
std::string Base64Url(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  return mf::MultibaseEncode(mf::Encoding::kBase64Url, {data, bytes.size()}).substr(1);
}

base::Result<std::string> FromBase64Url(std::string_view text) {
  auto decoded = mf::MultibaseDecode("u" + std::string(text));
  if (!decoded) return std::unexpected(base::Wrap(decoded.error(), "token segment"));
  return std::string(decoded->data.begin(), decoded->data.end());
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  // len now holds the digest's real size, 32, 48 or 64 bytes for the three methods, which may be
  // less than the buffer's.
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size check must come first, because CRYPTO_memcmp reads a.size() bytes from both sides;
  // its running time does not depend on where they differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<nlohmann::json> DecodeObject(std::string_view segment, std::string_view what) {
  auto text = FromBase64Url(segment);
  if (!text) return std::unexpected(base::Wrap(text.error(), what));
  auto json = util::ParseBoundedJSON(*text, kTokenJSONLimits);
  if (!json) return std::unexpected(base::Wrap(json.error(), what));
  // Refusing arrays and scalars here lets callers look up keys with find() without testing the
  // type again.
  if (!json->is_object()) return std::unexpected(base::Error(fmt::format("{} is no object", what)));
  return *json;
}

// The time claim `name` as a number, nullopt when absent; an error when it is no number.
base::Result<std::optional<double>> TimeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  // A missing claim sets no limit, but one that is present with the wrong type, such as a quoted
  // number or null, fails the whole token.
  if (!it->is_number()) return std::unexpected(base::Error(fmt::format("{} is no number", name)));
  return it->get<double>();
}

double UnixSeconds(base::WallTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

base::Result<nlohmann::json> ParseToken(std::string_view token, std::string_view signing_key,
                                        base::WallTime now) {
  const size_t first = token.find('.');
  // Exactly two dots pass: a.b.c gives first 1 and second 3, while a.b and a.b.c.d are refused.
  // Without a first dot, npos is carried over, so the search never starts from npos + 1.
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(base::Error("token contains an invalid number of segments"));
  }
  auto header = DecodeObject(token.substr(0, first), "token header");
  if (!header) return std::unexpected(header.error());
  auto alg = header->find("alg");
  // A non-string alg becomes its JSON text, so the number 5 is reported as 5; such text never
  // equals a digest name.
  const std::string alg_text = alg != header->end() && alg->is_string() ? alg->get<std::string>()
                               : alg != header->end()                   ? alg->dump()
                                                                        : "<nil>";
  const EVP_MD* md = HmacDigest(alg_text);
  if (md == nullptr) {
    return std::unexpected(base::Error(fmt::format("unexpected signing method: {}", alg_text)));
  }
  auto signature = FromBase64Url(token.substr(second + 1));
  if (!signature) return std::unexpected(signature.error());
  // The signed input is the first two segments with the dot between them, exactly as received: a.b
  // for a.b.c. Decoding and re-encoding could change the bytes and break the match.
  if (!ConstantTimeEqual(*signature, Hmac(md, signing_key, token.substr(0, second)))) {
    return std::unexpected(base::Error("signature is invalid"));
  }
  auto claims = DecodeObject(token.substr(first + 1, second - first - 1), "token claims");
  if (!claims) return std::unexpected(claims.error());
  const double now_seconds = UnixSeconds(now);
  auto exp = TimeClaim(*claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  // Both time limits are inclusive: with exp 100, a token passes at 100.0 and is expired at 100.5;
  // with nbf 100, it passes from 100.0 on.
  if (*exp && now_seconds > **exp) return std::unexpected(base::Error("token is expired"));
  auto nbf = TimeClaim(*claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  if (*nbf && now_seconds < **nbf) return std::unexpected(base::Error("token is not valid yet"));
  return *claims;
}

bool VerifyToken(std::string_view token, const TokenSettings& settings, base::WallTime now) {
  if (settings.signing_key.empty() || settings.controller_user.empty() ||
      settings.controller_password.empty()) {
    return false;
  }
  auto claims = ParseToken(token, settings.signing_key, now);
  if (!claims) return false;
  auto user = claims->find("user");
  auto password = claims->find("password");
  if (user == claims->end() || password == claims->end()) return false;
  if (!user->is_string() || !password->is_string()) return false;
  // Both compared in full whatever the first gives, so the time taken tells nothing.
  const bool user_matches = ConstantTimeEqual(user->get<std::string>(), settings.controller_user);
  const bool password_matches =
      ConstantTimeEqual(password->get<std::string>(), settings.controller_password);
  if (user_matches && password_matches) return true;
  auto exp = claims->find("exp");
  // ParseToken has already refused an exp of the wrong type, so this turns away tokens without
  // one.
  if (exp == claims->end() || !exp->is_number()) return false;
  // Compares whole seconds: exp 100.9 at time 100.2 becomes 100 against 100 and passes.
  return std::trunc(exp->get<double>()) >= std::floor(UnixSeconds(now));
}

base::Result<std::string> SignToken(const nlohmann::json& claims, std::string_view alg,
                                    std::string_view signing_key) {
  const EVP_MD* md = HmacDigest(alg);
  if (md == nullptr) return std::unexpected(base::Error(fmt::format("no HMAC method {}", alg)));
  // The encoded text is both what gets signed and the start of the token, so ParseToken can
  // recompute the HMAC from the same characters.
  const std::string input = Base64Url(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." +
                            Base64Url(claims.dump());
  return input + "." + Base64Url(Hmac(md, signing_key, input));
}

}  // namespace zerla::middleware
