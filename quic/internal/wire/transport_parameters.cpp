/*
 * Converts QUIC transport parameters to and from a sequence of ID, length and value entries, in
 * one form for the handshake and a shorter, versioned one for session tickets. Both decoders run
 * UnmarshalParameters, which passes integer values through ReadNumeric and SetNumeric and handles
 * the rest itself. Marshal leaves out some values that equal their defaults, so the decoder has to
 * fill in the same defaults. Decoding writes straight into the object, so after a failure it may
 * be partly filled. The two Valid methods compare current parameters with ones saved earlier.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::Perspective;

namespace {

// These numbers go on the wire, so they can't be renumbered. A new integer parameter needs a case
// in both IsNumeric and SetNumeric.
enum transportParameterID : uint64_t {
  kOriginalDestinationConnectionID = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUDPPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIDLimit = 0x0e,
  kInitialSourceConnectionID = 0x0f,
  kRetrySourceConnectionID = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// Comes first in a session ticket. UnmarshalFromSessionTicket refuses every other number, so
// raising it after a layout change makes older tickets fail instead of being misread.
constexpr uint64_t kSessionTicketMarshalingVersion = 1;
// IPv4 address and port, IPv6 address and port, connection-ID length.
constexpr size_t kPreferredAddressFixedLen = 4 + 2 + 16 + 2 + 1;
// The largest value below 2^14, the bound QUIC sets for max_ack_delay.
constexpr uint64_t kMaxMaxAckDelayMs = 16383;

base::Error Fail(std::string message) { return base::Error(std::move(message)); }

// Rounds toward zero, so 1.9 ms goes out as 1.
uint64_t Milliseconds(base::Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<base::milliseconds>(d).count());
}

// A peer may announce up to 2^62 - 1 ms, far beyond what a nanosecond count holds; such a value
// means "practically forever", so it saturates instead of wrapping around.
base::Duration FromMilliseconds(uint64_t ms) {
  // Comparing in unsigned milliseconds, before any conversion, keeps the scaling to the finer unit
  // from overflowing.
  constexpr auto kMaxMs = static_cast<uint64_t>(
      std::chrono::duration_cast<base::milliseconds>(base::Duration::max()).count());
  if (ms > kMaxMs) return base::Duration::max();
  return base::milliseconds(static_cast<int64_t>(ms));
}

// The middle field is the encoded size of the value: ID 1 with value 30000 gives 01, 04, 80 00 75
// 30.
void AppendNumeric(base::Bytes& b, uint64_t id, uint64_t v) {
  quicvarint::Append(b, id);
  quicvarint::Append(b, static_cast<uint64_t>(quicvarint::Len(v)));
  quicvarint::Append(b, v);
}

// An empty `v` gives just the ID and a zero length, which is how Marshal writes the
// disable_active_migration flag.
void AppendBytesParameter(base::Bytes& b, uint64_t id, base::ByteSpan v) {
  quicvarint::Append(b, id);
  quicvarint::Append(b, v.size());
  base::AppendBytes(b, v);
}

// The stream and connection limits that both the handshake and the session-ticket forms carry.
void AppendLimits(base::Bytes& b, const TransportParameters& p) {
  // A limit of zero is written like any other, so the output holds all six entries.
  AppendNumeric(b, kInitialMaxStreamDataBidiLocal,
                static_cast<uint64_t>(p.InitialMaxStreamDataBidiLocal));
  AppendNumeric(b, kInitialMaxStreamDataBidiRemote,
                static_cast<uint64_t>(p.InitialMaxStreamDataBidiRemote));
  AppendNumeric(b, kInitialMaxStreamDataUni, static_cast<uint64_t>(p.InitialMaxStreamDataUni));
  AppendNumeric(b, kInitialMaxData, static_cast<uint64_t>(p.InitialMaxData));
  AppendNumeric(b, kInitialMaxStreamsBidi, static_cast<uint64_t>(p.MaxBidiStreamNum.value));
  AppendNumeric(b, kInitialMaxStreamsUni, static_cast<uint64_t>(p.MaxUniStreamNum.value));
}

// Decides which IDs UnmarshalParameters sends to SetNumeric. An integer parameter missing here
// would be skipped as unknown; one listed here without a case in SetNumeric would be accepted and
// then dropped.
bool IsNumeric(uint64_t id) {
  switch (id) {
    case kMaxIdleTimeout:
    case kMaxUDPPayloadSize:
    case kInitialMaxData:
    case kInitialMaxStreamDataBidiLocal:
    case kInitialMaxStreamDataBidiRemote:
    case kInitialMaxStreamDataUni:
    case kInitialMaxStreamsBidi:
    case kInitialMaxStreamsUni:
    case kAckDelayExponent:
    case kMaxAckDelay:
    case kActiveConnectionIDLimit:
    case kMaxDatagramFrameSize:
      return true;
    default:
      return false;
  }
}

// Reads one numeric parameter from the front of `rest`, which must take exactly `len` bytes.
base::Result<uint64_t> ReadNumeric(base::ByteSpan rest, uint64_t id, uint64_t len) {
  // Parsing from `rest`, not just from the claimed bytes, lets the check below notice a varint
  // that is longer than claimed.
  auto v = quicvarint::Parse(rest);
  if (!v) {
    return std::unexpected(
        Fail(fmt::format("error while reading transport parameter {}: {}", id, v.error())));
  }
  // The first byte of a varint fixes its size. With a claimed length of 2, the bytes 40 19 give 25
  // and pass, though one byte would do; a leading 19 also gives 25 but uses one byte, and fails.
  if (v->second != len) {
    return std::unexpected(Fail(
        fmt::format("inconsistent transport parameter length for transport parameter {:#x}", id)));
  }
  return v->first;
}

// Checks the range of one integer and stores it. On an error that field is untouched, but
// parameters read before it stay set.
base::Result<void> SetNumeric(TransportParameters& p, uint64_t id, uint64_t v) {
  switch (id) {
    case kInitialMaxStreamDataBidiLocal:
      p.InitialMaxStreamDataBidiLocal = static_cast<ByteCount>(v);
      break;
    case kInitialMaxStreamDataBidiRemote:
      p.InitialMaxStreamDataBidiRemote = static_cast<ByteCount>(v);
      break;
    case kInitialMaxStreamDataUni:
      p.InitialMaxStreamDataUni = static_cast<ByteCount>(v);
      break;
    case kInitialMaxData:
      p.InitialMaxData = static_cast<ByteCount>(v);
      break;
    case kInitialMaxStreamsBidi:
    case kInitialMaxStreamsUni: {
      const bool bidi = id == kInitialMaxStreamsBidi;
      // Stream IDs have 62 bits and two of them tell the stream's type, so a count above 2^60
      // could never be used.
      if (v > static_cast<uint64_t>(protocol::kMaxStreamCount)) {
        return std::unexpected(
            Fail(fmt::format("{} too large: {} (maximum {})",
                             bidi ? "initial_max_streams_bidi" : "initial_max_streams_uni", v,
                             protocol::kMaxStreamCount)));
      }
      (bidi ? p.MaxBidiStreamNum : p.MaxUniStreamNum).value = static_cast<int64_t>(v);
      break;
    }
    case kMaxIdleTimeout:
      // An announced time below the minimum is raised to it rather than refused.
      p.MaxIdleTimeout = std::max(protocol::kMinRemoteIdleTimeout, FromMilliseconds(v));
      break;
    case kMaxUDPPayloadSize:
      // Refusing small values also means that 0 never comes from the wire, so UnmarshalParameters
      // can take 0 for absent.
      if (v < static_cast<uint64_t>(protocol::kMinInitialPacketSize)) {
        return std::unexpected(
            Fail(fmt::format("invalid value for max_udp_payload_size: {} (minimum 1200)", v)));
      }
      p.MaxUDPPayloadSize = static_cast<ByteCount>(v);
      break;
    case kAckDelayExponent:
      // This also keeps the cast to uint8_t from dropping bits: 256 would otherwise be stored as
      // 0.
      if (v > protocol::kMaxAckDelayExponent) {
        return std::unexpected(
            Fail(fmt::format("invalid value for ack_delay_exponent: {} (maximum {})", v,
                             protocol::kMaxAckDelayExponent)));
      }
      p.AckDelayExponent = static_cast<uint8_t>(v);
      break;
    case kMaxAckDelay:
      // 16383 passes and 16384 fails.
      if (v > kMaxMaxAckDelayMs) {
        return std::unexpected(Fail(fmt::format(
            "invalid value for max_ack_delay: {}ms (maximum {}ms)", v, kMaxMaxAckDelayMs)));
      }
      p.MaxAckDelay = base::milliseconds(static_cast<int64_t>(v));
      break;
    case kActiveConnectionIDLimit:
      if (v < protocol::kDefaultActiveConnectionIDLimit) {
        return std::unexpected(
            Fail(fmt::format("invalid value for active_connection_id_limit: {} (minimum 2)", v)));
      }
      p.ActiveConnectionIDLimit = v;
      break;
    case kMaxDatagramFrameSize:
      p.MaxDatagramFrameSize = static_cast<ByteCount>(v);
      break;
  }
  return {};
}

// An empty ID is accepted here, whereas ReadPreferredAddress refuses one.
base::Result<protocol::ConnectionID> ReadConnectionID(base::ByteSpan value) {
  if (value.size() > protocol::kMaxConnIDLen) {
    return std::unexpected(Fail("invalid Connection ID length"));
  }
  return protocol::ParseConnectionID(value);
}

// Reads from the front of `rest`; the parameter claimed `len` bytes.
base::Result<PreferredAddress> ReadPreferredAddress(base::ByteSpan rest, uint64_t len) {
  // Covers the whole fixed part at once: IPv4 address at offset 0, its port at 4, IPv6 address at
  // 6, its port at 22 and the ID length at 24.
  if (rest.size() < kPreferredAddressFixedLen) return std::unexpected(quicvarint::ErrEOF());
  PreferredAddress pa;
  std::copy_n(rest.begin(), 4, pa.IPv4.Addr.begin());
  pa.IPv4.Port = base::LoadUint16(rest.subspan(4, 2));
  std::copy_n(rest.begin() + 6, 16, pa.IPv6.Addr.begin());
  pa.IPv6.Port = base::LoadUint16(rest.subspan(22, 2));
  const size_t id_len = rest[24];
  if (id_len == 0 || id_len > protocol::kMaxConnIDLen) {
    return std::unexpected(Fail(fmt::format("invalid connection ID length: {}", id_len)));
  }
  // The ID varies in length, so a second bounds check is needed before the ID and the token are
  // copied. A 4-byte ID gives 25 + 4 + 16 = 45.
  const size_t read = kPreferredAddressFixedLen + id_len + protocol::kStatelessResetTokenLen;
  if (rest.size() < read) return std::unexpected(quicvarint::ErrEOF());
  pa.ConnectionID = protocol::ParseConnectionID(rest.subspan(kPreferredAddressFixedLen, id_len));
  std::copy_n(rest.begin() + static_cast<ptrdiff_t>(kPreferredAddressFixedLen + id_len),
              protocol::kStatelessResetTokenLen, pa.StatelessResetToken.begin());
  // `rest` runs on past this parameter, so the checks above can pass on bytes that belong to the
  // next one. This catches a claimed length that is too short or too long.
  if (read != len) {
    return std::unexpected(
        Fail(fmt::format("expected preferred_address to be {} long, read {} bytes", len, read)));
  }
  return pa;
}

// The field order has to match the offsets in ReadPreferredAddress, and the length must equal the
// `read` it computes, or that function reports a mismatch.
void AppendPreferredAddress(base::Bytes& b, const PreferredAddress& pa) {
  quicvarint::Append(b, kPreferredAddress);
  quicvarint::Append(b, kPreferredAddressFixedLen + static_cast<uint64_t>(pa.ConnectionID.Len()) +
                            protocol::kStatelessResetTokenLen);
  base::AppendBytes(b, pa.IPv4.Addr);
  base::AppendUint16(b, pa.IPv4.Port);
  base::AppendBytes(b, pa.IPv6.Addr);
  base::AppendUint16(b, pa.IPv6.Port);
  b.push_back(static_cast<uint8_t>(pa.ConnectionID.Len()));
  base::AppendBytes(b, pa.ConnectionID.Span());
  base::AppendBytes(b, pa.StatelessResetToken);
}

// The decoding shared by the handshake and the session-ticket forms. A session ticket carries
// no connection IDs, so their presence is not required there.
base::Result<void> UnmarshalParameters(TransportParameters& p, base::ByteSpan data,
                                       Perspective sent_by, bool from_session_ticket) {
  // Set before the loop so that a value read there wins. Fields that are not reset keep what the
  // object held before, so an absent parameter does not clear its field.
  p.AckDelayExponent = protocol::kDefaultAckDelayExponent;
  p.MaxAckDelay = protocol::kDefaultMaxAckDelay;
  p.MaxDatagramFrameSize = protocol::kInvalidByteCount;

  const bool from_client = sent_by == Perspective::kClient;
  bool read_original_destination_id = false;
  bool read_initial_source_id = false;
  bool read_active_connection_id_limit = false;
  // Collects each ID, unknown ones included, for the duplicate check at the end.
  std::vector<uint64_t> ids;
  size_t pos = 0;
  while (pos < data.size()) {
    auto id = quicvarint::Parse(data.subspan(pos));
    if (!id) return std::unexpected(id.error());
    pos += id->second;
    auto len = quicvarint::Parse(data.subspan(pos));
    if (!len) return std::unexpected(len.error());
    pos += len->second;
    const base::ByteSpan rest = data.subspan(pos);
    // Has to come before rest.first() and its cast to size_t, because the claimed length can be as
    // large as 2^62 - 1.
    if (rest.size() < len->first) {
      return std::unexpected(Fail(fmt::format(
          "remaining length ({}) smaller than parameter length ({})", rest.size(), len->first)));
    }
    const uint64_t param = id->first;
    const base::ByteSpan value = rest.first(static_cast<size_t>(len->first));
    ids.push_back(param);

    if (IsNumeric(param)) {
      auto v = ReadNumeric(rest, param, len->first);
      if (!v) return std::unexpected(v.error());
      if (auto set = SetNumeric(p, param, *v); !set) return set;
      // A flag, not the field's value, decides on the default later, so a limit left in the object
      // from before is not taken for a received one.
      read_active_connection_id_limit |= param == kActiveConnectionIDLimit;
    } else {
      switch (param) {
        case kOriginalDestinationConnectionID: {
          // Just a server may send this ID, the retry source ID, the reset token and the preferred
          // address. From a client each of them is an error, whatever its contents.
          if (from_client) {
            return std::unexpected(Fail("client sent an original_destination_connection_id"));
          }
          auto cid = ReadConnectionID(value);
          if (!cid) return std::unexpected(cid.error());
          p.OriginalDestinationConnectionID = *cid;
          read_original_destination_id = true;
          break;
        }
        case kInitialSourceConnectionID: {
          auto cid = ReadConnectionID(value);
          if (!cid) return std::unexpected(cid.error());
          p.InitialSourceConnectionID = *cid;
          read_initial_source_id = true;
          break;
        }
        case kRetrySourceConnectionID: {
          if (from_client) {
            return std::unexpected(Fail("client sent a retry_source_connection_id"));
          }
          auto cid = ReadConnectionID(value);
          if (!cid) return std::unexpected(cid.error());
          p.RetrySourceConnectionID = *cid;
          break;
        }
        case kStatelessResetToken: {
          if (from_client) return std::unexpected(Fail("client sent a stateless_reset_token"));
          // The token array has a fixed size, so this exact check also bounds the copy below.
          if (value.size() != protocol::kStatelessResetTokenLen) {
            return std::unexpected(Fail(fmt::format(
                "wrong length for stateless_reset_token: {} (expected 16)", value.size())));
          }
          protocol::StatelessResetToken token;
          std::ranges::copy(value, token.begin());
          p.StatelessResetToken = token;
          break;
        }
        case kPreferredAddress: {
          if (from_client) return std::unexpected(Fail("client sent a preferred_address"));
          auto pa = ReadPreferredAddress(rest, len->first);
          if (!pa) return std::unexpected(pa.error());
          p.PreferredAddress = *pa;
          break;
        }
        case kDisableActiveMigration:
          // The presence of the parameter is its whole meaning, so it must have no value.
          if (!value.empty()) {
            return std::unexpected(Fail(fmt::format(
                "wrong length for disable_active_migration: {} (expected empty)", value.size())));
          }
          p.DisableActiveMigration = true;
          break;
        default:
          break;  // reserved (greasing) and unknown parameters are skipped
      }
    }
    // Moves on by the claimed length, which the numeric and address readers have matched against
    // what they read. An unknown entry 1b 02 aa bb is skipped whole: 1 + 1 + 2 = 4 bytes.
    pos += value.size();
  }

  if (!read_active_connection_id_limit) {
    p.ActiveConnectionIDLimit = protocol::kDefaultActiveConnectionIDLimit;
  }
  if (!from_session_ticket) {
    if (sent_by == Perspective::kServer && !read_original_destination_id) {
      return std::unexpected(Fail("missing original_destination_connection_id"));
    }
    // When the peer names no payload limit, the largest byte count stands for none. The
    // session-ticket form does not write this parameter, so the field is left alone there.
    if (p.MaxUDPPayloadSize == 0) p.MaxUDPPayloadSize = protocol::kMaxByteCount;
    if (!read_initial_source_id) {
      return std::unexpected(Fail("missing initial_source_connection_id"));
    }
  }
  // The later copy of a duplicate has overwritten the earlier one, but the error ends the
  // handshake, so that never matters.
  std::ranges::sort(ids);
  // Sorting has put equal IDs side by side, so one pass finds them. A missing connection ID is
  // reported ahead of a duplicate, since those checks return first.
  if (auto dup = std::ranges::adjacent_find(ids); dup != ids.end()) {
    return std::unexpected(Fail(fmt::format("received duplicate transport parameter {:#x}", *dup)));
  }
  return {};
}

}  // namespace

base::Bytes TransportParameters::Marshal(Perspective sender) const {
  base::Bytes b;
  b.reserve(256);
  // A reserved parameter of random ID and contents, so that peers keep tolerating unknown ones
  // (RFC 9000, section 18.1).
  std::array<uint8_t, 18> r;
  base::SecureRandom(r);
  // IDs of the form 31 * N + 27 are reserved: a random byte of 2 gives 89, and 255 gives 7932. No
  // ID in the enum has this form, so the entry can't clash with a real one.
  const uint64_t grease_id = uint64_t{r[0]} * 31 + 27;
  // Gives 0 to 15 bytes, taken from r[2] on, so the highest index used is 16 and stays inside the
  // array of 18.
  const size_t grease_len = r[1] & 0x0f;
  AppendBytesParameter(b, grease_id, base::ByteSpan(r).subspan(2, grease_len));

  AppendLimits(b, *this);
  AppendNumeric(b, kMaxIdleTimeout, Milliseconds(MaxIdleTimeout));
  // 0 stands for unset here; if it were sent, the SetNumeric check would refuse it as below the
  // minimum.
  if (MaxUDPPayloadSize > 0) {
    AppendNumeric(b, kMaxUDPPayloadSize, static_cast<uint64_t>(MaxUDPPayloadSize));
  }
  // Left out at the default, which UnmarshalParameters puts back when the parameter is absent. The
  // same holds for the exponent below and the connection ID limit further down.
  if (MaxAckDelay != protocol::kDefaultMaxAckDelay) {
    AppendNumeric(b, kMaxAckDelay, Milliseconds(MaxAckDelay));
  }
  if (AckDelayExponent != protocol::kDefaultAckDelayExponent) {
    AppendNumeric(b, kAckDelayExponent, AckDelayExponent);
  }
  if (DisableActiveMigration) AppendBytesParameter(b, kDisableActiveMigration, {});
  const bool server = sender == Perspective::kServer;
  // Guarded by role because UnmarshalParameters fails when a client sends any of these.
  if (server) {
    if (StatelessResetToken) AppendBytesParameter(b, kStatelessResetToken, *StatelessResetToken);
    AppendBytesParameter(b, kOriginalDestinationConnectionID,
                         OriginalDestinationConnectionID.Span());
    if (PreferredAddress) AppendPreferredAddress(b, *PreferredAddress);
  }
  if (ActiveConnectionIDLimit != protocol::kDefaultActiveConnectionIDLimit) {
    AppendNumeric(b, kActiveConnectionIDLimit, ActiveConnectionIDLimit);
  }
  // Written by both roles and even when the ID is empty, because the receiver insists on its
  // presence.
  AppendBytesParameter(b, kInitialSourceConnectionID, InitialSourceConnectionID.Span());
  if (server && RetrySourceConnectionID) {
    AppendBytesParameter(b, kRetrySourceConnectionID, RetrySourceConnectionID->Span());
  }
  if (MaxDatagramFrameSize != protocol::kInvalidByteCount) {
    AppendNumeric(b, kMaxDatagramFrameSize, static_cast<uint64_t>(MaxDatagramFrameSize));
  }
  return b;
}

base::Result<void> TransportParameters::Unmarshal(base::ByteSpan data, Perspective sent_by) {
  auto done = UnmarshalParameters(*this, data, sent_by, /*from_session_ticket=*/false);
  if (!done) {
    // Gives each decoding failure the same transport error code; of the original error just the
    // message is kept. UnmarshalFromSessionTicket returns its errors unwrapped.
    return std::unexpected(qerr::ToError(qerr::TransportError{
        .ErrorCode = qerr::TransportErrorCode::kTransportParameterError,
        .ErrorMessage = done.error().Message(),
    }));
  }
  return {};
}

// Adds to what `b` already holds. It saves just the fields that ValidFor0RTT and ValidForUpdate
// compare; a new field in those checks must be written here too, and the version raised.
void TransportParameters::MarshalForSessionTicket(base::Bytes& b) const {
  quicvarint::Append(b, kSessionTicketMarshalingVersion);
  AppendLimits(b, *this);
  if (MaxDatagramFrameSize != protocol::kInvalidByteCount) {
    AppendNumeric(b, kMaxDatagramFrameSize, static_cast<uint64_t>(MaxDatagramFrameSize));
  }
  // Written even at the default, unlike in Marshal.
  AppendNumeric(b, kActiveConnectionIDLimit, ActiveConnectionIDLimit);
}

base::Result<void> TransportParameters::UnmarshalFromSessionTicket(base::ByteSpan data) {
  auto version = quicvarint::Parse(data);
  if (!version) return std::unexpected(version.error());
  if (version->first != kSessionTicketMarshalingVersion) {
    return std::unexpected(
        Fail(fmt::format("unknown transport parameter marshaling version: {}", version->first)));
  }
  // Naming the server as sender keeps the refusals meant for clients from applying, and the flag
  // drops the need for connection IDs. Ack settings end up at their defaults, as
  // MarshalForSessionTicket does not write them.
  return UnmarshalParameters(*this, data.subspan(version->second), Perspective::kServer,
                             /*from_session_ticket=*/true);
}

namespace {

// Each limit in `now` must be at least the one in `saved`, or data sent under the remembered
// limits could overrun the current ones. Equal values pass; 1000 saved and 800 now fails.
bool LimitsNotReduced(const TransportParameters& now, const TransportParameters& saved) {
  if (now.InitialMaxStreamDataBidiLocal < saved.InitialMaxStreamDataBidiLocal ||
      now.InitialMaxStreamDataBidiRemote < saved.InitialMaxStreamDataBidiRemote ||
      now.InitialMaxStreamDataUni < saved.InitialMaxStreamDataUni ||
      now.InitialMaxData < saved.InitialMaxData || now.MaxBidiStreamNum < saved.MaxBidiStreamNum ||
      now.MaxUniStreamNum < saved.MaxUniStreamNum) {
    return false;
  }
  // Datagrams the client may send in 0-RTT must still be accepted.
  if (saved.MaxDatagramFrameSize == protocol::kInvalidByteCount) return true;
  return now.MaxDatagramFrameSize != protocol::kInvalidByteCount &&
         now.MaxDatagramFrameSize >= saved.MaxDatagramFrameSize;
}

}  // namespace

// The connection ID limit must be equal, not merely no lower: with 4 saved, a current 5 fails here
// but passes ValidForUpdate.
bool TransportParameters::ValidFor0RTT(const TransportParameters& saved) const {
  return LimitsNotReduced(*this, saved) && ActiveConnectionIDLimit == saved.ActiveConnectionIDLimit;
}

// The shared limits are tested as for 0-RTT, but the connection ID limit may also have grown.
bool TransportParameters::ValidForUpdate(const TransportParameters& saved) const {
  return LimitsNotReduced(*this, saved) && ActiveConnectionIDLimit >= saved.ActiveConnectionIDLimit;
}

// Optional fields that are printed appear just when set. MaxUDPPayloadSize, DisableActiveMigration
// and PreferredAddress are not printed, so equal strings do not prove equal parameters.
std::string TransportParameters::String() const {
  std::string s = fmt::format(
      "&wire.TransportParameters{{OriginalDestinationConnectionID: {}, InitialSourceConnectionID: "
      "{}, ",
      OriginalDestinationConnectionID, InitialSourceConnectionID);
  if (RetrySourceConnectionID) {
    s += fmt::format("RetrySourceConnectionID: {}, ", *RetrySourceConnectionID);
  }
  s += fmt::format(
      "InitialMaxStreamDataBidiLocal: {}, InitialMaxStreamDataBidiRemote: {}, "
      "InitialMaxStreamDataUni: {}, InitialMaxData: {}, MaxBidiStreamNum: {}, MaxUniStreamNum: {}, "
      "MaxIdleTimeout: {}, AckDelayExponent: {}, MaxAckDelay: {}, ActiveConnectionIDLimit: {}",
      InitialMaxStreamDataBidiLocal, InitialMaxStreamDataBidiRemote, InitialMaxStreamDataUni,
      InitialMaxData, MaxBidiStreamNum, MaxUniStreamNum, base::DurationString(MaxIdleTimeout),
      AckDelayExponent, base::DurationString(MaxAckDelay), ActiveConnectionIDLimit);
  if (StatelessResetToken) {
    s += fmt::format(", StatelessResetToken: {}", base::HexPrefixed(*StatelessResetToken));
  }
  if (MaxDatagramFrameSize != protocol::kInvalidByteCount) {
    s += fmt::format(", MaxDatagramFrameSize: {}", MaxDatagramFrameSize);
  }
  return s + "}";
}

}  // namespace quic::wire
