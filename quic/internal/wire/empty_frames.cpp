/*
 * Encodes the two frames that consist of a type and no fields. Each type is below 0x40, so its
 * varint is the single byte pushed here and Length is 1.
 */
#include "quic/internal/wire/empty_frames.h"

namespace quic::wire {

base::Result<void> PingFrame::Append(base::Bytes& b, protocol::Version) const {
  b.push_back(0x01);
  return {};
}
protocol::ByteCount PingFrame::Length(protocol::Version) const { return 1; }
std::string PingFrame::String() const { return "&wire.PingFrame{}"; }

base::Result<void> HandshakeDoneFrame::Append(base::Bytes& b, protocol::Version) const {
  b.push_back(0x1e);
  return {};
}
protocol::ByteCount HandshakeDoneFrame::Length(protocol::Version) const { return 1; }
std::string HandshakeDoneFrame::String() const { return "&wire.HandshakeDoneFrame{}"; }

}  // namespace quic::wire
