/*
 * Gives each test a Transport wired to a loopback socket and a recording tracer. The constructor
 * binds the socket and sets Conn and Tracer before a test can call MustListen, which starts the
 * server side. Port 0 lets the system choose a free port, which Addr() then reports.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/endpoint.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/testing/crafted_packets.h"
#include "quic/testing/fake_quic_conn.h"
#include "quic/testing/tracer_log.h"
#include "quic/testing/transport_peer.h"
#include "quic/transport.h"
#include "quic/udp_socket.h"

namespace quic::testing {

// A Transport on a real socket on 127.0.0.1 with fake connections, a recording tracer and a
// plain client socket for crafted datagrams.
class TransportFixture : public ::testing::Test {
 protected:
  TransportFixture() {
    auto socket = UdpSocket::Listen(*base::Endpoint::FromIP("127.0.0.1", 0));
    EXPECT_TRUE(socket) << socket.error();
    socket_ = *socket;
    transport_->Conn = socket_;
    transport_->Tracer = log_.Tracer();
  }

  [[nodiscard]] base::Endpoint Addr() const { return socket_->LocalAddr(); }
  // Needs a Transport that already has a server; the reference is good only while the Transport
  // keeps it.
  [[nodiscard]] baseServer& Server() { return *transportTestPeer::Server(*transport_); }

  std::shared_ptr<Listener> MustListen(const Config& conf = {}) {
    auto listener = transport_->Listen(&tls_, &conf);
    EXPECT_TRUE(listener) << listener.error();
    return listener ? *listener : nullptr;
  }

  FakeConnFactory fakes_;
  // Declared before transport_, so it is destroyed after the Transport whose tracer writes to it.
  TracerLog log_;
  handshake::TLSConfig tls_;
  std::shared_ptr<UdpSocket> socket_;
  std::unique_ptr<Transport> transport_ = std::make_unique<Transport>();
  PlainPeer client_;
};

[[nodiscard]] inline protocol::ConnectionID ID(std::initializer_list<uint8_t> bytes) {
  return protocol::ParseConnectionID(base::Bytes(bytes));
}

}  // namespace quic::testing
