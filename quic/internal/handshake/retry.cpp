/*
 * Seals an empty plaintext with the pseudo-packet as associated data, so the AEAD's whole output
 * is the 16-byte tag. One process-wide state holds the reused buffer and one AEAD per key set, and
 * a call keeps its mutex from the first append until the buffer is emptied.
 */
#include "quic/internal/handshake/retry.h"

#include <mutex>
#include <optional>

#include "base/sync.h"
#include "quic/internal/handshake/aead.h"

namespace quic::handshake {
namespace {

// Published protocol constants, not secrets: every QUIC endpoint knows them.
constexpr std::array<uint8_t, 16> kRetryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                   0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr std::array<uint8_t, 16> kRetryKeyV2 = {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2,
                                                 0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92};
constexpr std::array<uint8_t, 12> kRetryNonceV2 = {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c,
                                                   0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a};

struct RetryState {
  base::Mutex mu;
  base::Bytes pseudo_packet;  // emptied after each use, its storage kept
  std::optional<EvpAead> aead_v1;
  std::optional<EvpAead> aead_v2;
};

RetryState& State() {
  // The object is never deleted, so a call made while static objects are being destroyed still
  // finds a live mutex.
  static RetryState& state = *new RetryState();
  return state;
}

}  // namespace

std::array<uint8_t, 16> GetRetryIntegrityTag(base::ByteSpan retry,
                                             const protocol::ConnectionID& orig_dest_conn_id,
                                             protocol::Version version) {
  RetryState& s = State();
  std::lock_guard lock(s.mu);
  // The length byte marks where the ID ends: the ID 8394c8f03e515709 puts 08 83 94 ... 09 in front
  // of the packet.
  s.pseudo_packet.push_back(static_cast<uint8_t>(orig_dest_conn_id.Len()));
  base::AppendBytes(s.pseudo_packet, orig_dest_conn_id.Span());
  base::AppendBytes(s.pseudo_packet, retry);

  const bool v2 = version == protocol::kVersion2;
  std::optional<EvpAead>& aead = v2 ? s.aead_v2 : s.aead_v1;
  // Built on first use, under the lock, so two first callers cannot both assign it.
  if (!aead) aead = EvpAead::AESGCM(v2 ? base::ByteSpan(kRetryKeyV2) : base::ByteSpan(kRetryKeyV1));
  std::array<uint8_t, 16> tag{};
  aead->Seal(tag, v2 ? base::ByteSpan(kRetryNonceV2) : base::ByteSpan(kRetryNonceV1),
             base::ByteSpan{}, s.pseudo_packet);
  // The next call appends to the same buffer, so bytes left here would become part of its tag.
  s.pseudo_packet.clear();
  return tag;
}

}  // namespace quic::handshake
