#include "p2p-stack/p2p/protocol/circuitv2/voucher.h"

#include <chrono>
#include <limits>
#include <memory>

#include "p2p-stack/core/crypto/handle_panic.h"
#include "p2p-stack/p2p/protocol/circuitv2/pb/voucher.pb.h"

namespace p2p::circuitv2 {
namespace {

using base::AsSpan;
using base::AsString;

// Before main, so the type is known before any envelope is opened. It sits beside the members
// on purpose: an object file holding only this initialiser would be dropped from the static
// archive, and with it the registration.
[[maybe_unused]] const bool kRegistered = [] {
  record::RegisterType(
      []() -> std::unique_ptr<record::Record> { return std::make_unique<ReservationVoucher>(); });
  return true;
}();

// The latest second a wall-clock time point can hold.
constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max()).count());

}  // namespace

base::Result<base::Bytes> ReservationVoucher::MarshalRecord() const {
  return crypto::Guarded("relay voucher marshal", [&]() -> base::Result<base::Bytes> {
    ::circuit::pb::ReservationVoucher msg;
    msg.set_relay(AsString(Relay.Bytes()));
    msg.set_peer(AsString(Peer.Bytes()));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Expiration.time_since_epoch()).count();
    msg.set_expiration(static_cast<uint64_t>(seconds));
    const std::string out = msg.SerializeAsString();
    return base::Bytes(out.begin(), out.end());
  });
}

base::Result<void> ReservationVoucher::UnmarshalRecord(base::ByteSpan data) {
  return crypto::Guarded("relay voucher unmarshal", [&]() -> base::Result<void> {
    ::circuit::pb::ReservationVoucher msg;
    if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return std::unexpected(base::Error("failed to decode circuit.pb.ReservationVoucher"));
    }
    peer::ID relay;
    if (auto r = relay.Unmarshal(AsSpan(msg.relay())); !r) return std::unexpected(r.error());
    peer::ID holder;
    if (auto r = holder.Unmarshal(AsSpan(msg.peer())); !r) return std::unexpected(r.error());
    // A relay cannot make us overflow the time type: such a voucher names no real time.
    if (msg.expiration() > kMaxSeconds) {
      return std::unexpected(base::Error("voucher expiration out of range"));
    }
    Relay = std::move(relay);
    Peer = std::move(holder);
    Expiration = base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
        std::chrono::seconds(static_cast<int64_t>(msg.expiration()))));
    return {};
  });
}

}  // namespace p2p::circuitv2
