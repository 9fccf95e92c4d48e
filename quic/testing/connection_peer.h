#pragma once

#include "quic/connection.h"

namespace quic {

// The one way for tests into a connection's private state, so that a test can put the connection
// into a state its run loop reaches only after many packets, or read what a handler changed. A
// friend of connection; each accessor hands out the field itself. Touch it only where the test
// owns the run loop: before `run` starts, after it ended, or in a fixture that never starts it.
struct connectionPeer {
  static decltype(auto) AppDataComposer(connection& c) { return (c.appDataComposer_); }
  static decltype(auto) CloseErr(connection& c) { return (c.closeErr_); }
  static decltype(auto) Config(connection& c) { return (c.config_); }
  static decltype(auto) ConnIDManager(connection& c) { return (c.connIDManager_); }
  static decltype(auto) CurrentMTUEstimate(connection& c) { return (c.currentMTUEstimate_); }
  static decltype(auto) DatagramQueue(connection& c) { return (c.datagramQueue_); }
  static decltype(auto) DroppedInitialKeys(connection& c) { return (c.droppedInitialKeys_); }
  static decltype(auto) Framer(connection& c) { return (c.framer_); }
  static decltype(auto) HandshakeComplete(connection& c) { return (c.handshakeComplete_); }
  static decltype(auto) HandshakeConfirmed(connection& c) { return (c.handshakeConfirmed_); }
  static decltype(auto) HandshakeDestConnID(connection& c) { return (c.handshakeDestConnID_); }
  static decltype(auto) HandshakeStream(connection& c) { return (c.handshakeStream_); }
  static decltype(auto) InitialStream(connection& c) { return (c.initialStream_); }
  static decltype(auto) MtuDiscoverer(connection& c) { return (c.mtuDiscoverer_); }
  static decltype(auto) PeerParams(connection& c) { return (c.peerParams_); }
  static decltype(auto) Perspective(connection& c) { return (c.perspective_); }
  static decltype(auto) ReceivedFirstPacket(connection& c) { return (c.receivedFirstPacket_); }
  static decltype(auto) ReceivedPackets(connection& c) { return (c.receivedPackets_); }
  static decltype(auto) ReceivedRetry(connection& c) { return (c.receivedRetry_); }
  static decltype(auto) RetrySrcConnID(connection& c) { return (c.retrySrcConnID_); }
  static decltype(auto) RttStats(connection& c) { return (c.rttStats_); }
  static decltype(auto) SentPacketHandler(connection& c) { return (c.sentPacketHandler_); }
  static decltype(auto) StreamsMap(connection& c) { return (c.streamsMap_); }
  static decltype(auto) Timing(connection& c) { return (c.timing_); }
  static decltype(auto) TokenStoreKey(connection& c) { return (c.tokenStoreKey_); }
  static decltype(auto) Wake(connection& c) { return (c.wake_); }
  static decltype(auto) UndecryptablePacketsToProcess(connection& c) {
    return (c.undecryptablePacketsToProcess_);
  }
  static decltype(auto) UndecryptablePackets(connection& c) { return (c.undecryptablePackets_); }
  static decltype(auto) Version(connection& c) { return (c.version_); }
};

}  // namespace quic
