#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/endpoint.h"
#include "quic/server.h"
#include "quic/transport.h"

namespace quic {

// Reaches into a Transport for the state its tests check. Test code only.
struct transportTestPeer {
  static packetHandlerManager& Map(Transport& t) { return *t.handlerMap_; }
  static std::shared_ptr<baseServer> Server(Transport& t) {
    std::lock_guard lock(t.mutex_);
    return t.server_;
  }
  static statelessResetter& Resetter(Transport& t) { return *t.statelessResetter_; }
  static int ConnIDLen(const Transport& t) { return t.connIDLen_; }
  static void MakeSingleUse(Transport& t) { t.isSingleUse_ = true; }
};

// Drives a server's decision steps directly; only while no datagram reaches its run task.
struct serverTestPeer {
  static base::Result<void> HandleInitial(baseServer& s, receivedPacket p, const wire::Header& h) {
    return s.handleInitialImpl(std::move(p), h);
  }
  static void HandlePacket(baseServer& s, receivedPacket p) { s.handlePacketImpl(std::move(p)); }
  static bool ValidateToken(const baseServer& s, const handshake::Token& t,
                            const base::Endpoint& a) {
    return s.validateToken(t, a);
  }
  static size_t ZeroRTTQueues(const baseServer& s) { return s.zeroRTTQueues_.size(); }
  // Set before the first datagram arrives.
  static void SetClock(baseServer& s, const base::Clock& clock) {
    s.params_.clock = &clock;
    s.tokenGenerator_ = std::make_shared<handshake::TokenGenerator>(s.params_.tokenKey, clock);
  }
  static const handshake::TokenGenerator& Tokens(const baseServer& s) { return *s.tokenGenerator_; }
};

}  // namespace quic
