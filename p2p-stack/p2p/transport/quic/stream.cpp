/*
 * Adapts a QUIC stream to the multiplexed stream interface by passing calls straight to it. Read
 * and write errors go through parseStreamError, so callers see the network's error types.
 */
#include "p2p-stack/p2p/transport/quic/stream.h"

#include "p2p-stack/p2p/transport/quic/stream_error.h"

namespace p2p::quic {

base::Result<void> stream::Close() {
  // Closing a QUIC stream ends only its write side, so reading has to be cancelled separately.
  Stream->CancelRead(0);
  return Stream->Close();
}

base::Result<void> stream::CloseRead() {
  Stream->CancelRead(0);
  return {};
}

base::Result<void> stream::CloseWrite() { return Stream->Close(); }

base::Result<size_t> stream::Read(std::span<uint8_t> buf) {
  ::quic::IOResult r = Stream->Read(buf);
  // Bytes win over an error that came with them; returning the error here would lose those r.n
  // bytes.
  if (r.n > 0 || !r.err) return r.n;
  return std::unexpected(parseStreamError(*r.err));
}

base::Result<void> stream::Reset() { return ResetWithError(0); }

base::Result<void> stream::ResetWithError(network::StreamErrorCode code) {
  Stream->CancelRead(code);
  Stream->CancelWrite(code);
  return {};
}

base::Result<void> stream::SetDeadline(std::optional<base::Time> t) {
  return Stream->SetDeadline(t);
}

base::Result<void> stream::SetReadDeadline(std::optional<base::Time> t) {
  return Stream->SetReadDeadline(t);
}

base::Result<void> stream::SetWriteDeadline(std::optional<base::Time> t) {
  return Stream->SetWriteDeadline(t);
}

base::Result<size_t> stream::Write(std::span<const uint8_t> data) {
  ::quic::IOResult r = Stream->Write(data);
  if (r.err) return std::unexpected(parseStreamError(*r.err));
  return r.n;
}

}  // namespace p2p::quic
