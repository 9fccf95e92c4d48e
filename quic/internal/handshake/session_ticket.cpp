/*
 * Writes and reads the driver's entry in a TLS session. Server and client share one body layout,
 * written by one function, but have separate readers that treat bytes after the RTT differently.
 * The prefix is not part of the body: it is added after marshalling and stripped by the search
 * before a reader sees the bytes.
 */
#include "quic/internal/handshake/session_ticket.h"

#include <chrono>

#include "base/error.h"
#include "quic/quicvarint/varint.h"

namespace quic::handshake {
namespace {

base::Duration FromMicros(uint64_t us) { return std::chrono::microseconds(us); }

uint64_t ToMicros(base::Duration d) {
  // The cast drops fractions of a microsecond, so 2,999 ns is stored as 2.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Both numbers are variable-length integers: revision 4 with an RTT of 10 us gives the two bytes
// 04 0a. No flag records whether parameters follow, so the reader must be told.
base::Bytes MarshalBody(base::Duration rtt, const wire::TransportParameters* params) {
  base::Bytes b;
  quicvarint::Append(b, kSessionTicketRevision);
  quicvarint::Append(b, ToMicros(rtt));
  if (params != nullptr) params->MarshalForSessionTicket(b);
  return b;
}

}  // namespace

base::ByteSpan FindSessionData(const std::vector<base::Bytes>& extra) {
  for (const base::Bytes& entry : extra) {
    // The length is tested first because the comparison reads as many bytes as the prefix has; a
    // three-byte entry is skipped.
    if (entry.size() >= kSessionDataPrefix.size() &&
        std::equal(kSessionDataPrefix.begin(), kSessionDataPrefix.end(), entry.begin())) {
      // The span points into `extra`, so the caller must keep that list alive and unchanged while
      // using it.
      return base::ByteSpan(entry).subspan(kSessionDataPrefix.size());
    }
  }
  return {};
}

base::Bytes PrefixSessionData(base::ByteSpan body) {
  base::Bytes entry(kSessionDataPrefix.size() + body.size());
  std::copy(kSessionDataPrefix.begin(), kSessionDataPrefix.end(), entry.begin());
  std::copy(body.begin(), body.end(), entry.begin() + kSessionDataPrefix.size());
  return entry;
}

base::Bytes sessionTicket::Marshal() const {
  return MarshalBody(RTT, Parameters ? &*Parameters : nullptr);
}

base::Result<void> sessionTicket::Unmarshal(base::ByteSpan body, bool using_0rtt) {
  auto revision = quicvarint::Parse(body);
  if (!revision) return std::unexpected(base::Error("failed to read session ticket revision"));
  // The second value is the number of bytes the integer took, which moves the span on to the next
  // field.
  body = body.subspan(revision->second);
  // Checked before anything else is read, since another revision may lay out the rest differently.
  if (revision->first != kSessionTicketRevision) {
    return std::unexpected(base::Errorf("unknown session ticket revision: {}", revision->first));
  }
  auto rtt = quicvarint::Parse(body);
  if (!rtt) return std::unexpected(base::Error("failed to read RTT"));
  body = body.subspan(rtt->second);
  if (using_0rtt) {
    wire::TransportParameters params;
    if (auto ok = params.UnmarshalFromSessionTicket(body); !ok) {
      return std::unexpected(base::Errorf(
          "unmarshaling transport parameters from session ticket failed: {}", ok.error()));
    }
    // The members are assigned only once nothing can be refused any more, so a failed call leaves
    // the ticket as it was.
    Parameters = std::move(params);
  } else if (!body.empty()) {
    return std::unexpected(base::Error("the session ticket has more bytes than expected"));
  }
  RTT = FromMicros(rtt->first);
  return {};
}

base::Bytes marshalDataForSessionState(base::Duration rtt,
                                       const wire::TransportParameters* params) {
  return MarshalBody(rtt, params);
}

base::Result<SessionStateData> decodeDataFromSessionState(base::ByteSpan body, bool early_data) {
  auto revision = quicvarint::Parse(body);
  if (!revision) return std::unexpected(revision.error());
  body = body.subspan(revision->second);
  if (revision->first != kSessionTicketRevision) {
    return std::unexpected(base::Errorf("mismatching version. Got {}, expected {}", revision->first,
                                        kSessionTicketRevision));
  }
  auto rtt = quicvarint::Parse(body);
  if (!rtt) return std::unexpected(rtt.error());
  body = body.subspan(rtt->second);
  SessionStateData data{.RTT = FromMicros(rtt->first)};
  // The caller has to pass the same choice the body was written with: a body without parameters
  // leaves the decoder an empty span here.
  if (early_data) {
    wire::TransportParameters params;
    if (auto ok = params.UnmarshalFromSessionTicket(body); !ok) {
      return std::unexpected(ok.error());
    }
    data.Parameters = std::move(params);
  }
  return data;
}

}  // namespace quic::handshake
