/*
 * Books a slot on a relay over one hop stream and checks the answer before the caller gets it.
 * Reserve sends RESERVE, reads a single reply and tests its type, status, reservation and expiry
 * in that order, then has OpenVoucher check the voucher if there is one. Failures are built by
 * NewReservationError, so a caller can read a status from each. No state is kept between calls.
 */
#include "p2p-stack/p2p/protocol/circuitv2/client/reservation.h"

#include <cxxabi.h>
#include <time.h>

#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "base/sync.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/protocol/circuitv2/client/log.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"
#include "p2p-stack/p2p/protocol/circuitv2/proto.h"

namespace p2p::client {
namespace {

namespace pb = ::circuit::pb;

constexpr base::Duration kReserveTimeout = base::seconds(60);

// Names the record's dynamic type for an error text, falling back to the mangled name.
// __cxa_demangle allocates its result with malloc, hence the free, which accepts null as well.
std::string TypeName(const record::Record& rec) {
  const char* mangled = typeid(rec).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

// Seconds since the epoch as a time; a count beyond what a time can hold reads as the latest.
base::WallTime ExpirationOf(uint64_t expire) {
  // Rounded down to whole seconds, so converting a smaller count cannot overflow. With 64-bit
  // nanosecond ticks this is 9223372036: that count and larger ones give max(), while 9223372035
  // is converted exactly. The comparison is unsigned, so a huge count cannot turn negative and
  // pass as a past time.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max());
  if (expire >= static_cast<uint64_t>(kLatest.count())) return base::WallTime::max();
  return base::WallTime(std::chrono::seconds(expire));
}

// The voucher of a reservation, opened and checked: signed by the relay it names, which is the
// relay we reserved with, for this host.
base::Result<circuitv2::ReservationVoucher> OpenVoucher(const std::string& voucher,
                                                        const peer::ID& self,
                                                        const peer::ID& relay) {
  // The signature covers the domain, so an envelope signed for another kind of record fails here.
  auto consumed = record::ConsumeEnvelope(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(voucher.data()), voucher.size()),
      circuitv2::kRecordDomain);
  if (!consumed) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE,
        fmt::format("error consuming voucher envelope: {}", consumed.error().Message()),
        consumed.error()));
  }
  const auto* rsvp = dynamic_cast<const circuitv2::ReservationVoucher*>(consumed->record.get());
  if (rsvp == nullptr) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE,
        fmt::format("unexpected voucher record type: {}", TypeName(*consumed->record))));
  }
  // The envelope proves only that the holder of its key signed it; deriving the ID from that key
  // ties the signature to the relay named inside. A voucher signed by M but naming R stops at the
  // next check, and one where M names itself stops at the one after.
  auto signer = peer::IDFromPublicKey(*consumed->envelope->PublicKey);
  if (!signer) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE,
        fmt::format("invalid voucher signing public key: {}", signer.error().Message()),
        signer.error()));
  }
  if (*signer != rsvp->Relay) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE, fmt::format("invalid voucher relay id: expected {}, got {}",
                                           signer->String(), rsvp->Relay.String())));
  }
  // Any peer can sign a voucher naming itself: only the relay we asked may vouch here.
  if (relay != rsvp->Relay) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE, fmt::format("invalid voucher relay id: expected {}, got {}",
                                           relay.String(), rsvp->Relay.String())));
  }
  // Keeps a voucher issued to another host from being taken as ours.
  if (self != rsvp->Peer) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE, fmt::format("invalid voucher peer id: expected {}, got {}",
                                           self.String(), rsvp->Peer.String())));
  }
  // A copy, because `rsvp` points into the record that `consumed` owns.
  return *rsvp;
}

}  // namespace

base::Error NewReservationError(pb::Status status, std::string reason,
                                std::optional<base::Error> cause) {
  // Built before the moves below, which empty `cause` and `reason`.
  std::string message =
      fmt::format("reservation error: status: {} reason: {} err: {}", pb::Status_Name(status),
                  reason, cause ? cause->Message() : std::string("none"));
  std::vector<base::Error> causes;
  if (cause) causes.push_back(std::move(*cause));
  return base::Error::WithCauses(ReservationError{status, std::move(reason)}, std::move(message),
                                 std::move(causes));
}

std::string FormatTime(base::WallTime t) {
  const auto since_epoch = t.time_since_epoch();
  // Floor, not truncation, keeps the fraction non-negative before the epoch: -0.25 s becomes
  // second -1 and 750000000 ns, printed as ".75".
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string fraction;
  // Padding to nine digits keeps leading zeros: 50 ms gives ".050000000", trimmed to ".05". The
  // trimming stops at a digit because the count is not zero.
  if (nanos.count() != 0) {
    fraction = fmt::format(".{:09d}", nanos.count());
    while (fraction.back() == '0') fraction.pop_back();
  }
  char zone[64];
  strftime(zone, sizeof zone, "%z %Z", &local);
  return fmt::format("{}{} {}", date, fraction, zone);
}

base::Result<Reservation> Reserve(const base::Context& ctx, host::Host& h,
                                  const peer::AddrInfo& relay) {
  if (!relay.Addrs.empty()) h.Peerstore()->AddAddrs(relay.ID, relay.Addrs, peerstore::kTempAddrTTL);

  auto s = h.NewStream(ctx, relay.ID, {std::string(circuitv2::kProtoIDv2Hop)});
  if (!s) {
    return std::unexpected(
        NewReservationError(pb::CONNECTION_FAILED, "failed to open stream", s.error()));
  }
  std::shared_ptr<network::Stream> stream = *s;
  // Runs on each return from here on, after the Reset where writing or reading failed.
  base::ScopeExit close_stream([&] { std::ignore = stream->Close(); });

  // Covers the write and the read together. It is not cleared, since the stream serves nothing
  // after the reply. `ctx` bounds only the opening of the stream.
  std::ignore = stream->SetDeadline(base::RealClock().Now() + kReserveTimeout);
  pb::HopMessage msg;
  msg.set_type(pb::HopMessage::RESERVE);
  if (auto w = circuitv2::DelimitedWriter(*stream).WriteMsg(msg); !w) {
    std::ignore = stream->Reset();
    return std::unexpected(
        NewReservationError(pb::CONNECTION_FAILED, "error writing reservation message", w.error()));
  }
  msg.Clear();
  circuitv2::DelimitedReader reader(*stream, circuitv2::kMaxMessageSize);
  if (auto r = reader.ReadMsg(msg); !r) {
    std::ignore = stream->Reset();
    return std::unexpected(NewReservationError(
        pb::CONNECTION_FAILED, "error reading reservation response message", r.error()));
  }
  if (msg.type() != pb::HopMessage::STATUS) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE, fmt::format("unexpected relay response: not a status message ({})",
                                           static_cast<int>(msg.type()))));
  }
  // The relay's own status is passed on, so the caller can tell its refusal reasons apart.
  if (msg.status() != pb::OK) {
    return std::unexpected(NewReservationError(msg.status(), "reservation failed"));
  }
  if (!msg.has_reservation()) {
    return std::unexpected(NewReservationError(pb::MALFORMED_MESSAGE, "missing reservation info"));
  }
  // Refers into `msg`, which must therefore stay unchanged until the result is filled.
  const pb::Reservation& rsvp = msg.reservation();

  Reservation result;
  result.Expiration = ExpirationOf(rsvp.expire());
  // An unset expiry reads as 0, the epoch, and is refused here; one equal to the current time
  // still passes.
  if (result.Expiration < base::RealClock().WallNow()) {
    return std::unexpected(NewReservationError(
        pb::MALFORMED_MESSAGE, fmt::format("received reservation with expiration date in the "
                                           "past: {}",
                                           FormatTime(result.Expiration))));
  }
  for (const std::string& raw : rsvp.addrs()) {
    auto addr = multiaddr::Multiaddr::FromBytes(
        base::ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    // One bad address costs only itself, whereas a bad voucher below fails the whole reservation.
    if (!addr) {
      kLog.Warnf("ignoring unparsable relay address: {}", addr.error().Message());
      continue;
    }
    result.Addrs.push_back(std::move(*addr));
  }
  if (rsvp.has_voucher()) {
    auto voucher = OpenVoucher(rsvp.voucher(), h.ID(), relay.ID);
    if (!voucher) return std::unexpected(voucher.error());
    result.Voucher = std::move(*voucher);
  }
  // A limit sent with zero values looks the same to the caller as no limit.
  if (msg.has_limit()) {
    result.LimitDuration = std::chrono::seconds(msg.limit().duration());
    result.LimitData = msg.limit().data();
  }
  return result;
}

}  // namespace p2p::client
