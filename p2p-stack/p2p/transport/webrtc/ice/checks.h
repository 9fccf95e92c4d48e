#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/endpoint.h"
#include "p2p-stack/p2p/transport/webrtc/ice/stun.h"

// Connectivity checks and their answers: what goes into a binding request of ICE, and how a
// received one is judged before anything in it is believed.
namespace p2p::webrtc::ice {

// One side's short-term credentials. The password keys the integrity of the requests this side
// receives and of the answers it sends; it is never logged.
struct Credentials {
  std::string ufrag;
  std::string pwd;
};

struct CheckParams {
  // "receiver-fragment:sender-fragment".
  std::string username;
  // The receiver's password.
  std::string_view key;
  uint32_t priority = 0;
  bool controlling = true;
  uint64_t tie_breaker = 0;
  bool use_candidate = false;
};

// A binding request with USERNAME, PRIORITY, the role attribute, USE-CANDIDATE when asked,
// MESSAGE-INTEGRITY and FINGERPRINT.
[[nodiscard]] base::Bytes BuildCheck(const TransactionId& id, const CheckParams& p);

// The success answer to `request`: the source it came from as XOR-MAPPED-ADDRESS, integrity
// under `key` (the answering side's password) and FINGERPRINT.
[[nodiscard]] base::Bytes BuildSuccess(const Message& request, const base::Endpoint& source,
                                       std::string_view key);

// An error answer. With an empty `key` it carries no integrity (a request that failed
// authentication cannot be answered under a key it did not prove); `unknown` fills
// UNKNOWN-ATTRIBUTES for a 420.
[[nodiscard]] base::Bytes BuildError(const Message& request, int code, std::string_view key,
                                     const std::vector<uint16_t>& unknown = {});

// What to do with a received binding request.
struct RequestVerdict {
  // 0 when the request is authentic and understood; otherwise the error code to answer with,
  // or -1 to drop it unanswered (no valid fingerprint: it may not even be ours).
  int error = 0;
  // For 420: the comprehension-required attributes we do not know.
  std::vector<uint16_t> unknown;
};

// Judges `request` against this side's credentials: FINGERPRINT must verify, USERNAME must be
// "<local ufrag>:<anything>", MESSAGE-INTEGRITY must verify under the local password, and every
// comprehension-required attribute must be one we know. Optional attributes are passed over.
[[nodiscard]] RequestVerdict JudgeRequest(const Message& request, const Credentials& local);

// The priority of a candidate of type preference `type_pref` (126 host, 110 peer-reflexive) for
// the single component, with `local_pref` telling the sockets of one agent apart.
[[nodiscard]] constexpr uint32_t CandidatePriority(uint32_t type_pref, uint32_t local_pref) {
  return (type_pref << 24) | ((local_pref & 0xFFFF) << 8) | (256 - 1);
}

}  // namespace p2p::webrtc::ice
