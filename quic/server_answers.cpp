#include <algorithm>
#include <array>
#include <utility>

#include "base/select.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/wire/connection_close_frame.h"
#include "quic/internal/wire/extended_header.h"
#include "quic/internal/wire/frame_log.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/logging/frame.h"
#include "quic/packet_buffer.h"
#include "quic/packet_unpacker.h"
#include "quic/send_conn.h"
#include "quic/server.h"
#include "quic/sys_conn_oob.h"
#include "quic/udp_socket.h"

namespace quic {
namespace {

using logging::PacketDropReason;
using logging::PacketType;

constexpr protocol::PacketNumberLen kErrorPacketNumberLen = 4;
constexpr size_t kSampleLen = 16;

base::Result<void> Write(rawConn& conn, base::ByteSpan b, const base::Endpoint& to,
                         const PacketInfo& info) {
  base::Bytes oob = OOB(info);
  oob.reserve(oob.size() + kOOBSpare);
  auto n = conn.WritePacket(b, to, oob, 0, protocol::ECN::kUnsupported);
  if (!n) return std::unexpected(n.error());
  return {};
}

wire::ExtendedHeader Extended(const wire::Header& hdr) {
  wire::ExtendedHeader ext;
  static_cast<wire::Header&>(ext) = hdr;
  return ext;
}

}  // namespace

void baseServer::runSendQueue() {
  for (bool done = false; !done;) {
    base::Select()
        .OnEvent(running_, [&] { done = true; })
        .OnReceive(versionNegotiationQueue_,
                   [&](receivedPacket p) { maybeSendVersionNegotiationPacket(std::move(p)); })
        .OnReceive(invalidTokenQueue_,
                   [&](rejectedPacket p) { maybeSendInvalidToken(std::move(p)); })
        .OnReceive(connectionRefusedQueue_,
                   [&](rejectedPacket p) { sendConnectionRefused(std::move(p)); })
        .OnReceive(retryQueue_, [&](rejectedPacket p) { sendRetry(std::move(p)); })
        .Wait();
  }
}

void baseServer::sendRetry(rejectedPacket p) {
  if (auto sent = sendRetryPacket(p); !sent) {
    logger_.Debugf("Error sending Retry packet: {}", sent.error().Message());
  }
}

base::Result<void> baseServer::sendRetryPacket(const rejectedPacket& p) {
  const wire::Header& hdr = p.hdr;
  Extended(hdr).Log(logger_);
  auto src_conn_id = params_.connIDGenerator->GenerateConnectionID();
  if (!src_conn_id) return std::unexpected(src_conn_id.error());
  wire::ExtendedHeader reply;
  reply.Type = protocol::PacketType::kRetry;
  reply.Version = hdr.Version;
  reply.SrcConnectionID = *src_conn_id;
  reply.DestConnectionID = hdr.SrcConnectionID;
  reply.Token =
      tokenGenerator_->NewRetryToken(p.packet.remote_addr, hdr.DestConnectionID, *src_conn_id);
  if (logger_.Debug()) {
    logger_.Debugf("Changing connection ID to {}.", src_conn_id->String());
    logger_.Debugf("-> Sending Retry");
    reply.Log(logger_);
  }
  base::Bytes buf;
  buf.reserve(kPacketBufferSize);
  if (auto appended = reply.Append(buf, hdr.Version); !appended) {
    return std::unexpected(appended.error());
  }
  const std::array<uint8_t, 16> tag =
      handshake::GetRetryIntegrityTag(buf, hdr.DestConnectionID, hdr.Version);
  buf.insert(buf.end(), tag.begin(), tag.end());
  if (params_.tracer && params_.tracer->SentPacket) {
    params_.tracer->SentPacket(p.packet.remote_addr, reply,
                               static_cast<protocol::ByteCount>(buf.size()), {});
  }
  return Write(*conn_, buf, p.packet.remote_addr, p.packet.info);
}

void baseServer::maybeSendInvalidToken(rejectedPacket p) {
  const wire::Header& hdr = p.hdr;
  const size_t size = p.packet.data.size();
  handshake::InitialAEAD aead =
      handshake::NewInitialAEAD(hdr.DestConnectionID, protocol::Perspective::kServer, hdr.Version);
  // Only the first packet of the datagram, unprotected in a copy: the buffer stays as it came.
  const size_t packet_len = std::min(size, static_cast<size_t>(hdr.ParsedLen() + hdr.Length));
  base::Bytes packet(p.packet.data.begin(), p.packet.data.begin() + packet_len);
  auto unpacked = unpackLongHeader(*aead.opener, hdr, packet);
  if (!unpacked) {
    dropped(p.packet.remote_addr, PacketType::kInitial, size, PacketDropReason::kHeaderParseError);
    return;
  }
  const auto hdr_len = static_cast<size_t>(unpacked->hdr.ParsedLen());
  const std::span<uint8_t> ciphertext = std::span(packet).subspan(hdr_len);
  if (!aead.opener->Open(ciphertext, ciphertext, unpacked->hdr.PacketNumber,
                         std::span(packet).first(hdr_len))) {
    dropped(p.packet.remote_addr, PacketType::kInitial, size,
            PacketDropReason::kPayloadDecryptError);
    return;
  }
  logger_.Debugf("Client sent an invalid retry token. Sending INVALID_TOKEN to {}.",
                 p.packet.remote_addr.String());
  if (auto sent = sendError(p.packet.remote_addr, hdr, *aead.sealer,
                            qerr::TransportErrorCode::kInvalidToken, p.packet.info);
      !sent) {
    logger_.Debugf("Error sending INVALID_TOKEN error: {}", sent.error().Message());
  }
}

void baseServer::sendConnectionRefused(rejectedPacket p) {
  handshake::InitialAEAD aead = handshake::NewInitialAEAD(
      p.hdr.DestConnectionID, protocol::Perspective::kServer, p.hdr.Version);
  if (auto sent = sendError(p.packet.remote_addr, p.hdr, *aead.sealer,
                            qerr::TransportErrorCode::kConnectionRefused, p.packet.info);
      !sent) {
    logger_.Debugf("Error sending CONNECTION_REFUSED error: {}", sent.error().Message());
  }
}

base::Result<void> baseServer::sendError(const base::Endpoint& remote, const wire::Header& hdr,
                                         handshake::LongHeaderSealer& sealer,
                                         qerr::TransportErrorCode code, const PacketInfo& info) {
  wire::ConnectionCloseFrame ccf;
  ccf.ErrorCode = static_cast<uint64_t>(code);
  wire::ExtendedHeader reply;
  reply.Type = protocol::PacketType::kInitial;
  reply.Version = hdr.Version;
  reply.SrcConnectionID = hdr.DestConnectionID;
  reply.DestConnectionID = hdr.SrcConnectionID;
  reply.PacketNumber = 0;
  reply.PacketNumberLen = kErrorPacketNumberLen;
  reply.Length = static_cast<protocol::ByteCount>(kErrorPacketNumberLen) + ccf.Length(hdr.Version) +
                 static_cast<protocol::ByteCount>(sealer.Overhead());

  base::Bytes buf;
  buf.reserve(kPacketBufferSize);
  if (auto appended = reply.Append(buf, hdr.Version); !appended) {
    return std::unexpected(appended.error());
  }
  const size_t payload_offset = buf.size();
  if (auto appended = ccf.Append(buf, hdr.Version); !appended) {
    return std::unexpected(appended.error());
  }
  const size_t plaintext_len = buf.size() - payload_offset;
  buf.resize(buf.size() + sealer.Overhead());
  const std::span<uint8_t> body = std::span(buf).subspan(payload_offset);
  sealer.Seal(body, body.first(plaintext_len), reply.PacketNumber,
              std::span(buf).first(payload_offset));
  const size_t pn_offset = payload_offset - kErrorPacketNumberLen;
  sealer.EncryptHeader(std::span(buf).subspan(pn_offset + 4, kSampleLen), buf[0],
                       std::span(buf).subspan(pn_offset, kErrorPacketNumberLen));

  if (logger_.Debug()) {
    reply.Log(logger_);
    wire::LogFrame(logger_, ccf, /*sent=*/true);
  }
  if (params_.tracer && params_.tracer->SentPacket) {
    const std::array<logging::Frame, 1> frames{logging::ToTracingFrame(ccf)};
    params_.tracer->SentPacket(remote, reply, static_cast<protocol::ByteCount>(buf.size()), frames);
  }
  return Write(*conn_, buf, remote, info);
}

void baseServer::maybeSendVersionNegotiationPacket(receivedPacket p) {
  auto version = wire::ParseVersion(p.data);
  if (!version) {
    logger_.Debugf("failed to parse version for sending version negotiation packet: {}",
                   version.error().Message());
    return;
  }
  auto ids = wire::ParseArbitraryLenConnectionIDs(p.data);
  if (!ids) {
    logger_.Debugf(
        "Dropping a packet with an unknown version for which we failed to parse connection IDs");
    dropped(p.remote_addr, PacketType::kNotDetermined, p.data.size(),
            PacketDropReason::kUnexpectedPacket);
    return;
  }
  logger_.Debugf("Client offered version {}, sending Version Negotiation",
                 protocol::String(*version));
  const base::Bytes data = wire::ComposeVersionNegotiation(ids->Src, ids->Dest, config_->Versions);
  if (params_.tracer && params_.tracer->SentVersionNegotiationPacket) {
    params_.tracer->SentVersionNegotiationPacket(p.remote_addr, ids->Dest, ids->Src,
                                                 config_->Versions);
  }
  if (auto sent = Write(*conn_, data, p.remote_addr, p.info); !sent) {
    logger_.Debugf("Error sending Version Negotiation: {}", sent.error().Message());
  }
}

}  // namespace quic
