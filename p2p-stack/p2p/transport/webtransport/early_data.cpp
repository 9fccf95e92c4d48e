/*
 * Carries WebTransport data in the Noise handshake's extensions: one kind of handler sends a fixed
 * message, the other passes what arrives to a callback. A separate helper decodes certificate
 * hashes from their protobuf form.
 */
#include "p2p-stack/p2p/transport/webtransport/early_data.h"

#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "p2p-stack/multiformats/multihash.h"

namespace p2p::webtransport {

// Keeps the order and any duplicates. One malformed entry fails the whole list, and an empty input
// gives an empty list.
base::Result<std::vector<CertHash>> DecodeCertHashesFromProtobuf(
    const google::protobuf::RepeatedPtrField<std::string>& hashes) {
  std::vector<CertHash> out;
  out.reserve(hashes.size());
  for (const std::string& hash : hashes) {
    auto mh = multiformats::DecodeMultihash(base::AsSpan(hash));
    if (!mh) return std::unexpected(base::Errorf("failed to decode hash: {}", mh.error()));
    out.push_back(
        CertHash{.code = mh->code, .digest = base::Bytes(mh->digest.begin(), mh->digest.end())});
  }
  return out;
}

base::Result<void> EarlyDataHandler::Received(const base::Context& /*ctx*/,
                                              network::RawConn& /*conn*/,
                                              const noise::pb::NoiseExtensions* extensions) {
  // A handler made by NewEarlyDataSender has no callback and accepts whatever the peer sends.
  // Otherwise the pointer is passed on unchecked, and the callback's error becomes the result.
  if (!receive_) return {};
  return receive_(extensions);
}

std::optional<noise::pb::NoiseExtensions> EarlyDataHandler::Send(const base::Context& /*ctx*/,
                                                                 network::RawConn& /*conn*/,
                                                                 const peer::ID& /*remote*/) {
  // Returns a copy, so the stored message remains for another call.
  return early_data_;
}

EarlyDataHandler NewEarlyDataSender(noise::pb::NoiseExtensions extensions) {
  EarlyDataHandler handler;
  handler.early_data_ = std::move(extensions);
  return handler;
}

EarlyDataHandler NewEarlyDataReceiver(EarlyDataHandler::Receive receive) {
  EarlyDataHandler handler;
  handler.receive_ = std::move(receive);
  return handler;
}

}  // namespace p2p::webtransport
