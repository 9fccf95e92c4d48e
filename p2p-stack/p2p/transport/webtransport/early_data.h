#pragma once

// The certhashes a WebTransport server sends in its Noise handshake, so that the dialler can
// check that the server owns every certificate the dialled address names.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "p2p-stack/p2p/security/noise/early_data.h"
#include "p2p-stack/p2p/transport/webtransport/multiaddr.h"

namespace p2p::webtransport {

// The certhashes of an early-data list (binary multihashes), in order.
[[nodiscard]] base::Result<std::vector<CertHash>> DecodeCertHashesFromProtobuf(
    const google::protobuf::RepeatedPtrField<std::string>& hashes);

// Sends a fixed record, or hands the peer's record to a check; one handler does one of the two.
class EarlyDataHandler final : public noise::EarlyDataHandler {
 public:
  using Receive = std::function<base::Result<void>(const noise::pb::NoiseExtensions* extensions)>;

  base::Result<void> Received(const base::Context& ctx, network::RawConn& conn,
                              const noise::pb::NoiseExtensions* extensions) override;
  std::optional<noise::pb::NoiseExtensions> Send(const base::Context& ctx, network::RawConn& conn,
                                                 const peer::ID& remote) override;

 private:
  friend EarlyDataHandler NewEarlyDataSender(noise::pb::NoiseExtensions extensions);
  friend EarlyDataHandler NewEarlyDataReceiver(Receive receive);
  EarlyDataHandler() = default;

  std::optional<noise::pb::NoiseExtensions> early_data_;
  Receive receive_;
};

// A handler that sends `extensions` and accepts whatever the peer sent.
[[nodiscard]] EarlyDataHandler NewEarlyDataSender(noise::pb::NoiseExtensions extensions);
// A handler that sends nothing and lets `receive` judge the peer's record.
[[nodiscard]] EarlyDataHandler NewEarlyDataReceiver(EarlyDataHandler::Receive receive);

}  // namespace p2p::webtransport
