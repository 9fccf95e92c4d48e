// Packet intake: received datagrams up to the frames of each packet.

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/buffer_pool.h"
#include "base/text.h"
#include "quic/connection.h"
#include "quic/internal/handshake/crypto_errors.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/version_negotiation.h"
#include "quic/udp_socket.h"

namespace quic {

namespace {

using logging::PacketDropReason;
using logging::PacketType;

// Datagrams waiting for the run loop; more are dropped, so a flood cannot grow memory.
constexpr size_t kMaxQueuedPackets = 256;
// Packets kept until their keys arrive.
constexpr size_t kMaxUndecryptablePackets = 32;

// The packet's bytes as the unpacker may change them: in place, in its own receive buffer.
std::span<uint8_t> Writable(receivedPacket& p, base::ByteSpan part) {
  const std::span<uint8_t> all = p.buffer.Data();
  const auto offset = static_cast<size_t>(part.data() - all.data());
  return all.subspan(offset, part.size());
}

// A handle of its own on the datagram's buffer, for one coalesced part.
receivedPacket Part(const receivedPacket& rp, base::ByteSpan data) {
  receivedPacket p;
  p.buffer = rp.buffer.Split();
  p.remote_addr = rp.remote_addr;
  p.rcv_time = rp.rcv_time;
  p.data = data;
  p.ecn = rp.ecn;
  p.info = rp.info;
  return p;
}

std::string VersionsString(std::span<const protocol::Version> versions) {
  std::string s;
  for (const protocol::Version v : versions) {
    if (!s.empty()) s += ", ";
    s += protocol::String(v);
  }
  return s;
}

// The connection whose run loop routes its path socket's reads on this thread: what it hands
// itself needs no wake, the loop is awake and handles it next.
thread_local const connection* routingOwnReads = nullptr;

}  // namespace

void connection::readPathSocket() {
  if (!pathSocket_) return;
  routingOwnReads = this;
  auto n = pathSocket_->ReadAndRoute();
  routingOwnReads = nullptr;
  if (!n) {
    logger_.Debugf("Closing the path socket, the Transport's socket takes over: {}",
                   n.error().Message());
    pathSocket_.reset();
  }
}

void connection::maybeOpenPathSocket(const base::Endpoint& from, const PacketInfo& info) {
  pathSocketTried_ = true;
  if (!clock_.IsSteady() || from != conn_->RemoteAddr()) return;
  pathSocket_ = conn_->OpenPathSocket(from, info);
  // Without the wake's own descriptor the loop could not wait for the socket.
  if (pathSocket_ && !wake_.PrepareReadableWait()) pathSocket_.reset();
}

void connection::handlePacket(receivedPacket p) { handlePacketBatch(std::span(&p, 1)); }

void connection::handlePacketBatch(std::span<receivedPacket> packets) {
  // The unpacker works in place: bytes that do not sit in a buffer of their own get one.
  for (receivedPacket& p : packets) {
    const std::span<const uint8_t> held = p.buffer ? p.buffer.Data() : std::span<const uint8_t>{};
    if (p.data.empty() || p.data.data() < held.data() ||
        p.data.data() + p.data.size() > held.data() + held.size()) {
      base::Buffer copy = base::SharedBufferPool().Get(p.data.size());
      std::copy(p.data.begin(), p.data.end(), copy.Data().begin());
      p.buffer = std::move(copy);
      p.data = p.buffer.Data();
    }
  }
  std::vector<protocol::ByteCount> dropped;
  bool queued = false;
  {
    std::lock_guard lock(receivedPacketMx_);
    for (receivedPacket& p : packets) {
      if (receivedPackets_.Len() >= kMaxQueuedPackets) {
        dropped.push_back(static_cast<protocol::ByteCount>(p.data.size()));
        continue;
      }
      receivedPackets_.PushBack(std::move(p));
      queued = true;
    }
  }
  // The tracer is outside code: it runs with no lock of ours held.
  if (tracer_ && tracer_->DroppedPacket) {
    for (const protocol::ByteCount size : dropped) {
      tracer_->DroppedPacket(PacketType::kNotDetermined, protocol::kInvalidPacketNumber, size,
                             PacketDropReason::kDoSPrevention);
    }
  }
  if (queued && routingOwnReads != this) wake_.Raise();
}

base::Result<bool> connection::handlePackets() {
  runLoopThread_.Check("connection::handlePackets");
  std::unique_lock lock(receivedPacketMx_);
  const size_t n = receivedPackets_.Len();
  if (n == 0) return false;
  base::ScopeExit wake_readers([this] { readerWakes_.RaiseAll(); });
  bool processed = false;
  bool more = true;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) lock.lock();
    receivedPacket p = receivedPackets_.PopFront();
    more = !receivedPackets_.Empty();
    lock.unlock();
    std::optional<std::pair<base::Endpoint, PacketInfo>> source;
    if (handshakeComplete_ && !pathSocketTried_) source.emplace(p.remote_addr, p.info);
    auto handled = handleOnePacket(std::move(p));
    if (!handled) return handled;
    processed = processed || *handled;
    if (source && *handled) maybeOpenPathSocket(source->first, source->second);
    // Before the handshake completes one packet per pass, so that new keys are used at once.
    if (!more || !handshakeComplete_) break;
  }
  if (more) wake_.Raise();
  return processed;
}

base::Result<bool> connection::handleOnePacket(receivedPacket rp) {
  runLoopThread_.Check("connection::handleOnePacket");
  // The anti-amplification limit counts every byte received, dropped or not.
  sentPacketHandler_->ReceivedBytes(static_cast<protocol::ByteCount>(rp.data.size()), rp.rcv_time);
  if (wire::IsVersionNegotiationPacket(rp.data)) {
    handleVersionNegotiationPacket(std::move(rp));
    return false;
  }
  bool processed = false;
  uint8_t counter = 0;
  protocol::ConnectionID last_conn_id;
  base::ByteSpan data = rp.data;
  while (!data.empty()) {
    const auto size = static_cast<protocol::ByteCount>(data.size());
    if (counter > 0) {
      auto conn_id = wire::ParseConnectionID(data, srcConnIDLen_);
      if (!conn_id) {
        tracePacketDrop(PacketType::kNotDetermined, size, PacketDropReason::kHeaderParseError);
        logger_.Debugf("error parsing packet, couldn't parse connection ID: {}",
                       conn_id.error().Message());
        break;
      }
      if (*conn_id != last_conn_id) {
        tracePacketDrop(PacketType::kNotDetermined, size, PacketDropReason::kUnknownConnectionID);
        logger_.Debugf("coalesced packet has different destination connection ID: {}, expected {}",
                       *conn_id, last_conn_id);
        break;
      }
    }
    if (!wire::IsLongHeaderPacket(data[0])) {
      // A short-header packet runs to the end of the datagram.
      auto handled = handleShortHeaderPacket(Part(rp, data));
      if (!handled) return handled;
      processed = processed || *handled;
      break;
    }
    auto parsed = wire::ParsePacket(data);
    if (!parsed) {
      const PacketDropReason reason = parsed.error().Is(wire::ErrUnsupportedVersion())
                                          ? PacketDropReason::kUnsupportedVersion
                                          : PacketDropReason::kHeaderParseError;
      tracePacketDrop(PacketType::kNotDetermined, size, reason);
      logger_.Debugf("error parsing packet: {}", parsed.error().Message());
      break;
    }
    last_conn_id = parsed->Hdr.DestConnectionID;
    if (parsed->Hdr.Version != version_) {
      tracePacketDrop(logging::PacketTypeOf(parsed->Hdr), size,
                      PacketDropReason::kUnexpectedVersion);
      logger_.Debugf("Dropping packet with version {:x}. Expected {:x}.",
                     static_cast<uint32_t>(parsed->Hdr.Version), static_cast<uint32_t>(version_));
      break;
    }
    ++counter;
    data = parsed->Rest;
    if (logger_.Debug() && (counter > 1 || !data.empty())) {
      logger_.Debugf("Parsed a coalesced packet. Part {}: {} bytes. Remaining: {} bytes.", counter,
                     parsed->Packet.size(), data.size());
    }
    receivedPacket p = Part(rp, parsed->Packet);
    const std::span<uint8_t> bytes = Writable(p, parsed->Packet);
    auto handled = handleLongHeaderPacket(std::move(p), parsed->Hdr, bytes);
    if (!handled) return handled;
    processed = processed || *handled;
  }
  return processed;
}

base::Result<bool> connection::handleLongHeaderPacket(receivedPacket p, const wire::Header& hdr,
                                                      std::span<uint8_t> packet_data) {
  const auto size = static_cast<protocol::ByteCount>(p.data.size());
  if (hdr.Type == protocol::PacketType::kRetry) {
    return handleRetryPacket(hdr, p.data, p.rcv_time);
  }
  if (receivedFirstPacket_ && hdr.Type == protocol::PacketType::kInitial &&
      hdr.SrcConnectionID != handshakeDestConnID_) {
    tracePacketDrop(PacketType::kInitial, size, PacketDropReason::kUnknownConnectionID);
    logger_.Debugf(
        "Dropping Initial packet ({} bytes) with unexpected source connection ID: {} (expected "
        "{})",
        size, hdr.SrcConnectionID, handshakeDestConnID_);
    return false;
  }
  if (perspective_ == protocol::Perspective::kClient && hdr.Type == protocol::PacketType::k0RTT) {
    tracePacketDrop(PacketType::k0RTT, size, PacketDropReason::kUnexpectedPacket);
    return false;
  }
  auto packet = unpacker_->UnpackLongHeader(hdr, packet_data);
  if (!packet) {
    auto queued = handleUnpackError(packet.error(), p, logging::PacketTypeOf(hdr));
    if (!queued) return std::unexpected(std::move(queued).error());
    return false;
  }
  if (logger_.Debug()) {
    logger_.Debugf("<- Reading packet {} ({} bytes) for connection {}, {}",
                   packet->hdr.PacketNumber, size, hdr.DestConnectionID,
                   protocol::String(packet->encryptionLevel));
    packet->hdr.Log(logger_);
  }
  if (receivedPacketHandler_->IsPotentiallyDuplicate(packet->hdr.PacketNumber,
                                                     packet->encryptionLevel)) {
    logger_.Debugf("Dropping (potentially) duplicate packet.");
    if (tracer_ && tracer_->DroppedPacket) {
      tracer_->DroppedPacket(logging::PacketTypeOf(hdr), packet->hdr.PacketNumber, size,
                             PacketDropReason::kDuplicate);
    }
    return false;
  }
  if (auto handled = handleUnpackedLongHeaderPacket(*packet, p.ecn, p.rcv_time, size); !handled) {
    return std::unexpected(std::move(handled).error());
  }
  return true;
}

base::Result<bool> connection::handleShortHeaderPacket(receivedPacket p) {
  const auto size = static_cast<protocol::ByteCount>(p.data.size());
  auto dest_conn_id = wire::ParseConnectionID(p.data, srcConnIDLen_);
  if (!dest_conn_id) {
    tracePacketDrop(PacketType::k1RTT, size, PacketDropReason::kHeaderParseError);
    return false;
  }
  auto packet = unpacker_->UnpackShortHeader(p.rcv_time, Writable(p, p.data));
  if (!packet) {
    auto queued = handleUnpackError(packet.error(), p, PacketType::k1RTT);
    if (!queued) return std::unexpected(std::move(queued).error());
    return false;
  }
  largestRcvdAppData_ = std::max(largestRcvdAppData_, packet->pn);
  if (logger_.Debug()) {
    logger_.Debugf("<- Reading packet {} ({} bytes) for connection {}, 1-RTT", packet->pn, size,
                   *dest_conn_id);
    logger_.Debugf(
        "\tShort Header{{DestConnectionID: {}, PacketNumber: {}, PacketNumberLen: {}, KeyPhase: "
        "{}}}",
        *dest_conn_id, packet->pn, packet->pnLen, protocol::String(packet->keyPhase));
  }
  if (receivedPacketHandler_->IsPotentiallyDuplicate(packet->pn,
                                                     protocol::EncryptionLevel::k1RTT)) {
    logger_.Debugf("Dropping (potentially) duplicate packet.");
    if (tracer_ && tracer_->DroppedPacket) {
      tracer_->DroppedPacket(PacketType::k1RTT, packet->pn, size, PacketDropReason::kDuplicate);
    }
    return false;
  }
  std::function<void(std::span<const logging::Frame>)> log;
  if (tracer_ && tracer_->ReceivedShortHeaderPacket) {
    log = [&](std::span<const logging::Frame> frames) {
      tracer_->ReceivedShortHeaderPacket(logging::ShortHeader{.DestConnectionID = *dest_conn_id,
                                                              .PacketNumber = packet->pn,
                                                              .PacketNumberLen = packet->pnLen,
                                                              .KeyPhase = packet->keyPhase},
                                         size, p.ecn, frames);
    };
  }
  auto non_probing = handleUnpackedShortHeaderPacket(*dest_conn_id, packet->pn, packet->data, p.ecn,
                                                     p.rcv_time, std::move(log));
  if (!non_probing) return std::unexpected(std::move(non_probing).error());
  if (perspective_ == protocol::Perspective::kClient) return true;
  // Only the highest-numbered packet can move the connection: a reordered older one from the
  // previous address must not look like a migration.
  if (packet->pn != largestRcvdAppData_ || p.remote_addr == conn_->RemoteAddr()) {
    return true;
  }
  if (auto migrated = handleNewPath(p, *non_probing); !migrated) {
    return std::unexpected(std::move(migrated).error());
  }
  return true;
}

base::Result<void> connection::handleNewPath(const receivedPacket& p, bool non_probing) {
  if (!pathManager_) {
    pathManager_ = std::make_unique<pathManager>(
        [this](pathID id) { return connIDManager_->GetConnIDForPath(static_cast<uint64_t>(id)); },
        [this](pathID id) { connIDManager_->RetireConnIDForPath(static_cast<uint64_t>(id)); },
        logger_);
  }
  pathManager::HandlePacketResult result = pathManager_->HandlePacket(p, non_probing);
  if (result.frame) {
    auto probe = packer_->PackPathProbePacket(result.connID, std::move(*result.frame), version_);
    if (!probe) return std::unexpected(std::move(probe).error());
    logger_.Debugf("sending path probe packet to {}", p.remote_addr.String());
    logShortHeaderPacket(probe->packet, protocol::ECN::kNon, probe->buffer.Len(), false);
    registerPackedShortHeaderPacket(probe->packet, protocol::ECN::kNon, p.rcv_time);
    sendQueue_->SendProbe(std::move(probe->buffer), p.remote_addr);
  }
  if (result.shouldSwitch) {
    pathManager_->SwitchToPath(p.remote_addr);
    sentPacketHandler_->MigratedPath(p.rcv_time, config_.InitialPacketSize);
    if (mtuDiscoverer_) {
      const std::shared_ptr<const wire::TransportParameters> params = peerParams_.load();
      mtuDiscoverer_->Reset(p.rcv_time, config_.InitialPacketSize,
                            MaxMTUDiscoverySize(params ? params->MaxUDPPayloadSize : 0));
    }
    // The new path starts over from the initial size: so do congestion control and datagrams.
    mtuSizeInUse_ = config_.InitialPacketSize;
    updateDatagramLimit();
    conn_->ChangeRemoteAddr(p.remote_addr, p.info);
    // The old address's socket would keep the kernel handing it datagrams nobody sends any more,
    // and the new address's would land on the Transport's socket: follow the peer.
    pathSocket_.reset();
    if (pathSocketTried_) maybeOpenPathSocket(p.remote_addr, p.info);
  }
  return {};
}

base::Result<bool> connection::handleUnpackError(const base::Error& err, receivedPacket& p,
                                                 logging::PacketType pt) {
  const auto size = static_cast<protocol::ByteCount>(p.data.size());
  if (err.Is(handshake::ErrKeysDropped())) {
    tracePacketDrop(pt, size, PacketDropReason::kKeyUnavailable);
    logger_.Debugf("Dropping {} packet ({} bytes) because we already dropped the keys.",
                   static_cast<int>(pt), size);
    return false;
  }
  if (err.Is(handshake::ErrKeysNotYetAvailable())) {
    tryQueueingUndecryptablePacket(std::move(p), pt);
    return true;
  }
  if (err.Is(handshake::ErrDecryptionFailed())) {
    tracePacketDrop(pt, size, PacketDropReason::kPayloadDecryptError);
    logger_.Debugf("Dropping {} packet ({} bytes) that could not be unpacked. Error: {}",
                   static_cast<int>(pt), size, err.Message());
    return false;
  }
  if (err.As<headerParseError>() != nullptr) {
    tracePacketDrop(pt, size, PacketDropReason::kHeaderParseError);
    logger_.Debugf(
        "Dropping {} packet ({} bytes) for which we couldn't unpack the header. Error: {}",
        static_cast<int>(pt), size, err.Message());
    return false;
  }
  // Invalid reserved bits, an empty packet, a key-update violation: the peer broke the protocol.
  return std::unexpected(err);
}

void connection::tryQueueingUndecryptablePacket(receivedPacket p, logging::PacketType pt) {
  const auto size = static_cast<protocol::ByteCount>(p.data.size());
  // With the handshake complete every key is there or dropped; should the driver still report
  // missing keys, the packet is dropped rather than kept for keys that never come.
  if (handshakeComplete_) {
    tracePacketDrop(pt, size, PacketDropReason::kKeyUnavailable);
    logger_.Debugf("Dropping undecryptable packet ({} bytes) after handshake completion.", size);
    return;
  }
  if (undecryptablePackets_.size() >= kMaxUndecryptablePackets) {
    tracePacketDrop(pt, size, PacketDropReason::kDoSPrevention);
    logger_.Infof("Dropping undecryptable packet ({} bytes). Undecryptable packet queue full.",
                  size);
    return;
  }
  logger_.Infof("Queueing packet ({} bytes) for later decryption", size);
  if (tracer_ && tracer_->BufferedPacket) tracer_->BufferedPacket(pt, size);
  undecryptablePackets_.push_back(std::move(p));
}

bool connection::handleRetryPacket(const wire::Header& hdr, base::ByteSpan data,
                                   base::Time rcv_time) {
  const auto size = static_cast<protocol::ByteCount>(data.size());
  if (perspective_ == protocol::Perspective::kServer) {
    tracePacketDrop(PacketType::kRetry, size, PacketDropReason::kUnexpectedPacket);
    logger_.Debugf("Ignoring Retry.");
    return false;
  }
  if (receivedFirstPacket_) {
    tracePacketDrop(PacketType::kRetry, size, PacketDropReason::kUnexpectedPacket);
    logger_.Debugf("Ignoring Retry, since we already received a packet.");
    return false;
  }
  const protocol::ConnectionID dest_conn_id = connIDManager_->Get();
  if (hdr.SrcConnectionID == dest_conn_id) {
    tracePacketDrop(PacketType::kRetry, size, PacketDropReason::kUnexpectedPacket);
    logger_.Debugf("Ignoring Retry, since the server didn't change the Source Connection ID.");
    return false;
  }
  if (receivedRetry_) {
    logger_.Debugf("Ignoring Retry, since a Retry was already received.");
    return false;
  }
  const bool tag_ok = [&] {
    if (data.size() < protocol::kRetryIntegrityTagLen) return false;
    const base::ByteSpan body = data.first(data.size() - protocol::kRetryIntegrityTagLen);
    const std::array<uint8_t, 16> tag =
        handshake::GetRetryIntegrityTag(body, dest_conn_id, hdr.Version);
    return std::equal(tag.begin(), tag.end(), data.end() - protocol::kRetryIntegrityTagLen);
  }();
  if (!tag_ok) {
    tracePacketDrop(PacketType::kRetry, size, PacketDropReason::kPayloadDecryptError);
    logger_.Debugf("Ignoring spoofed Retry. Integrity Tag doesn't match.");
    return false;
  }
  receivedRetry_ = true;
  sentPacketHandler_->ResetForRetry(rcv_time);
  handshakeDestConnID_ = hdr.SrcConnectionID;
  retrySrcConnID_ = hdr.SrcConnectionID;
  cryptoStreamHandler_->ChangeConnectionID(hdr.SrcConnectionID);
  packer_->SetToken(hdr.Token);
  connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
  if (logger_.Debug()) {
    logger_.Debugf("<- Received Retry:");
    logger_.Debugf(
        "\tLong Header{{Type: Retry, DestConnectionID: {}, SrcConnectionID: {}, Token: {}, "
        "Version: {}}}",
        hdr.DestConnectionID, hdr.SrcConnectionID, base::HexPrefixed(hdr.Token),
        protocol::String(hdr.Version));
    logger_.Debugf("Switching destination connection ID to: {}", hdr.SrcConnectionID);
  }
  if (tracer_ && tracer_->ReceivedRetry) tracer_->ReceivedRetry(hdr);
  scheduleSending();
  return true;
}

void connection::handleVersionNegotiationPacket(receivedPacket p) {
  const auto size = static_cast<protocol::ByteCount>(p.data.size());
  // Only a client that has heard nothing from the server yet may change its version.
  if (perspective_ == protocol::Perspective::kServer || receivedFirstPacket_ ||
      versionNegotiated_) {
    tracePacketDrop(PacketType::kVersionNegotiation, size, PacketDropReason::kUnexpectedPacket);
    return;
  }
  auto vn = wire::ParseVersionNegotiationPacket(p.data);
  if (!vn) {
    tracePacketDrop(PacketType::kVersionNegotiation, size, PacketDropReason::kHeaderParseError);
    logger_.Debugf("Error parsing Version Negotiation packet: {}", vn.error().Message());
    return;
  }
  if (std::find(vn->Versions.begin(), vn->Versions.end(), version_) != vn->Versions.end()) {
    tracePacketDrop(PacketType::kVersionNegotiation, size, PacketDropReason::kUnexpectedVersion);
    return;
  }
  logger_.Infof("Received a Version Negotiation packet. Supported Versions: {}",
                VersionsString(vn->Versions));
  if (tracer_ && tracer_->ReceivedVersionNegotiationPacket) {
    tracer_->ReceivedVersionNegotiationPacket(vn->Dest, vn->Src, vn->Versions);
  }
  const auto chosen = std::find_first_of(config_.Versions.begin(), config_.Versions.end(),
                                         vn->Versions.begin(), vn->Versions.end());
  if (chosen == config_.Versions.end()) {
    destroyImpl(qerr::ToError(
        qerr::VersionNegotiationError{.Ours = config_.Versions, .Theirs = vn->Versions}));
    logger_.Infof("No compatible QUIC version found.");
    return;
  }
  if (tracer_ && tracer_->NegotiatedVersion) {
    tracer_->NegotiatedVersion(*chosen, config_.Versions, vn->Versions);
  }
  logger_.Infof("Switching to QUIC version {}.", protocol::String(*chosen));
  destroyImpl(ToError(errCloseForRecreating{
      .nextPacketNumber =
          sentPacketHandler_->PeekPacketNumber(protocol::EncryptionLevel::kInitial).first,
      .nextVersion = *chosen}));
}

base::Result<void> connection::handleUnpackedLongHeaderPacket(const unpackedPacket& packet,
                                                              protocol::ECN ecn,
                                                              base::Time rcv_time,
                                                              protocol::ByteCount packet_size) {
  const wire::ExtendedHeader& hdr = packet.hdr;
  if (!receivedFirstPacket_) {
    receivedFirstPacket_ = true;
    if (!versionNegotiated_ && tracer_ && tracer_->NegotiatedVersion) {
      const std::span<const protocol::Version> ours = config_.Versions;
      if (perspective_ == protocol::Perspective::kClient) {
        tracer_->NegotiatedVersion(version_, ours, {});
      } else {
        tracer_->NegotiatedVersion(version_, {}, ours);
      }
    }
    if (perspective_ == protocol::Perspective::kClient) {
      if (hdr.SrcConnectionID != handshakeDestConnID_) {
        logger_.Debugf("Received first packet. Switching destination connection ID to: {}",
                       hdr.SrcConnectionID);
        handshakeDestConnID_ = hdr.SrcConnectionID;
        connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
      }
    } else {
      if (hdr.SrcConnectionID != handshakeDestConnID_) {
        handshakeDestConnID_ = hdr.SrcConnectionID;
        connIDManager_->ChangeInitialConnID(hdr.SrcConnectionID);
      }
      if (tracer_ && tracer_->StartedConnection) {
        tracer_->StartedConnection(conn_->LocalAddr(), conn_->RemoteAddr(), hdr.SrcConnectionID,
                                   hdr.DestConnectionID);
      }
    }
  }
  // RFC 9001 section 4.9.1: a server stops using Initial keys once Handshake packets arrive.
  if (perspective_ == protocol::Perspective::kServer &&
      packet.encryptionLevel == protocol::EncryptionLevel::kHandshake && !droppedInitialKeys_) {
    if (auto dropped = dropEncryptionLevel(protocol::EncryptionLevel::kInitial, rcv_time);
        !dropped) {
      return dropped;
    }
  }
  timing_.lastPacketReceivedTime = rcv_time;
  timing_.firstAckElicitingPacketAfterIdleSentTime.reset();
  timing_.keepAlivePingSent = false;
  if (packet.encryptionLevel == protocol::EncryptionLevel::k0RTT) {
    largestRcvdAppData_ = std::max(largestRcvdAppData_, hdr.PacketNumber);
  }
  std::function<void(std::span<const logging::Frame>)> log;
  if (tracer_ && tracer_->ReceivedLongHeaderPacket) {
    log = [&](std::span<const logging::Frame> frames) {
      tracer_->ReceivedLongHeaderPacket(hdr, packet_size, ecn, frames);
    };
  }
  auto handled = handleFrames(packet.data, hdr.DestConnectionID, packet.encryptionLevel,
                              std::move(log), rcv_time);
  if (!handled) return std::unexpected(std::move(handled).error());
  return receivedPacketHandler_->ReceivedPacket(hdr.PacketNumber, ecn, packet.encryptionLevel,
                                                rcv_time, handled->ackEliciting);
}

base::Result<bool> connection::handleUnpackedShortHeaderPacket(
    const protocol::ConnectionID& dest_conn_id, protocol::PacketNumber pn, std::span<uint8_t> data,
    protocol::ECN ecn, base::Time rcv_time,
    std::function<void(std::span<const logging::Frame>)> log) {
  timing_.lastPacketReceivedTime = rcv_time;
  timing_.firstAckElicitingPacketAfterIdleSentTime.reset();
  timing_.keepAlivePingSent = false;
  auto handled =
      handleFrames(data, dest_conn_id, protocol::EncryptionLevel::k1RTT, std::move(log), rcv_time);
  if (!handled) return std::unexpected(std::move(handled).error());
  if (auto recorded = receivedPacketHandler_->ReceivedPacket(
          pn, ecn, protocol::EncryptionLevel::k1RTT, rcv_time, handled->ackEliciting);
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return handled->nonProbing;
}

void connection::tracePacketDrop(logging::PacketType pt, protocol::ByteCount size,
                                 logging::PacketDropReason reason) {
  if (tracer_ && tracer_->DroppedPacket) {
    tracer_->DroppedPacket(pt, protocol::kInvalidPacketNumber, size, reason);
  }
}

}  // namespace quic
