/*
 * Writes and reads a frame made of a type, a varint length and that many token bytes. Length adds
 * up the same three parts that Append writes, so the two have to change together.
 */
#include "quic/internal/wire/new_token_frame.h"

#include <fmt/format.h>

#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

constexpr uint64_t kTypeNewToken = 0x07;

}  // namespace

base::Result<void> NewTokenFrame::Append(base::Bytes& b, protocol::Version) const {
  quicvarint::Append(b, kTypeNewToken);
  quicvarint::Append(b, Token.size());
  b.insert(b.end(), Token.begin(), Token.end());
  return {};
}

protocol::ByteCount NewTokenFrame::Length(protocol::Version) const {
  // The leading 1 is the type: 0x07 is below 64, so its varint takes one byte.
  return 1 + quicvarint::Len(Token.size()) + static_cast<protocol::ByteCount>(Token.size());
}

std::string NewTokenFrame::String() const {
  return fmt::format("&wire.NewTokenFrame{{Token: ({} bytes redacted)}}", Token.size());
}

base::Result<NewTokenFrame> ParseNewTokenFrame(FrameReader& r) {
  auto length = r.ReadVarInt();
  if (!length) return std::unexpected(length.error());
  // Refused before any token byte is read, so what follows a zero length does not matter.
  if (*length == 0) return std::unexpected(base::Error("token must not be empty"));
  auto token = r.ReadBytes(*length);
  if (!token) return std::unexpected(token.error());
  NewTokenFrame frame;
  frame.Token.assign(token->begin(), token->end());
  return frame;
}

}  // namespace quic::wire
