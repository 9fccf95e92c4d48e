/*
 * Builds ICE binding requests and their success or error answers as wire bytes, and decides how a
 * received request is to be answered. The builders fill a Message and end in one sealing step,
 * which encodes it and adds the authentication. Judging runs from proof to content: fingerprint
 * first, then credentials, and attribute types last, so an unauthenticated sender learns nothing
 * about what is understood here. No state is kept between calls.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/checks.h"

#include <algorithm>
#include <array>

namespace p2p::webrtc::ice {
namespace {

// A comprehension-required type that is not listed makes JudgeRequest refuse the request. The role
// attributes can be absent because their types lie in the optional range, which that search skips.
constexpr std::array<uint16_t, 8> kUnderstood = {
    attr::kUsername, attr::kMessageIntegrity, attr::kErrorCode,         attr::kXorMappedAddress,
    attr::kPriority, attr::kUseCandidate,     attr::kUnknownAttributes, attr::kFingerprint,
};

const char* Reason(int code) {
  switch (code) {
    case kBadRequest:
      return "Bad Request";
    case kUnauthorized:
      return "Unauthorized";
    case kUnknownAttribute:
      return "Unknown Attribute";
    case kRoleConflict:
      return "Role Conflict";
    default:
      return "Error";
  }
}

Message AnswerTo(const Message& request, MessageClass cls) {
  Message m;
  m.method = request.method;
  m.cls = cls;
  m.id = request.id;
  return m;
}

base::Bytes Seal(const Message& m, std::string_view key) {
  base::Bytes out = Encode(m);
  // Integrity has to come before the fingerprint, because the fingerprint's checksum covers the
  // bytes ahead of it, the integrity value included.
  if (!key.empty()) AppendIntegrity(out, key);
  AppendFingerprint(out);
  return out;
}

}  // namespace

base::Bytes BuildCheck(const TransactionId& id, const CheckParams& p) {
  Message m;
  m.id = id;
  m.Add(attr::kUsername, base::AsSpan(p.username));
  m.Add(attr::kPriority, Uint32Value(p.priority));
  m.Add(p.controlling ? attr::kIceControlling : attr::kIceControlled, Uint64Value(p.tie_breaker));
  if (p.use_candidate) m.Add(attr::kUseCandidate, {});
  return Seal(m, p.key);
}

base::Bytes BuildSuccess(const Message& request, const base::Endpoint& source,
                         std::string_view key) {
  Message m = AnswerTo(request, MessageClass::kSuccess);
  m.Add(attr::kXorMappedAddress, XorAddress(source, request.id));
  return Seal(m, key);
}

base::Bytes BuildError(const Message& request, int code, std::string_view key,
                       const std::vector<uint16_t>& unknown) {
  Message m = AnswerTo(request, MessageClass::kError);
  m.Add(attr::kErrorCode, ErrorCodeValue(code, Reason(code)));
  if (!unknown.empty()) {
    base::Bytes list;
    for (uint16_t t : unknown) base::AppendUint16(list, t);
    m.Add(attr::kUnknownAttributes, list);
  }
  return Seal(m, key);
}

RequestVerdict JudgeRequest(const Message& request, const Credentials& local) {
  if (!VerifyFingerprint(request)) return {.error = -1, .unknown = {}};
  const Attribute* username = request.Find(attr::kUsername);
  if (username == nullptr || !request.Has(attr::kMessageIntegrity))
    return {.error = kBadRequest, .unknown = {}};
  const std::string name = base::AsString(username->value);
  // The size test keeps the index of the colon in bounds. With the fragment "abc", the name "abc"
  // stops there, "abcx:y" fails on 'x', and "abc:" passes even though nothing follows the colon.
  if (name.size() <= local.ufrag.size() || !name.starts_with(local.ufrag) ||
      name[local.ufrag.size()] != ':' || !VerifyIntegrity(request, local.pwd)) {
    return {.error = kUnauthorized, .unknown = {}};
  }
  RequestVerdict verdict;
  for (const Attribute& a : request.attributes) {
    if (IsComprehensionRequired(a.type) &&
        std::find(kUnderstood.begin(), kUnderstood.end(), a.type) == kUnderstood.end()) {
      verdict.unknown.push_back(a.type);
    }
  }
  if (!verdict.unknown.empty()) verdict.error = kUnknownAttribute;
  return verdict;
}

}  // namespace p2p::webrtc::ice
