#pragma once

// A requester that speaks the dial-request protocol frame by frame, so that a test can send what a
// well-behaved client would not (tiny dial data, a stop half-way), and that answers dial-backs,
// recording who dialled and with which nonce.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/event.h"
#include "base/result.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "p2p-stack/p2p/protocol/autonatv2/message.h"
#include "p2p-stack/p2p/protocol/autonatv2/server.h"

namespace p2p::autonatv2::testing {

struct DialBackSeen {
  uint64_t nonce = 0;
  peer::ID from;  // the identity that dialled
};

// Hands every completed request's event to a channel.
class RecordingTracer final : public MetricsTracer {
 public:
  void CompletedRequest(const EventDialRequestCompleted& e) override {
    std::ignore = events.TryPush(e);
  }
  base::Chan<EventDialRequestCompleted> events{64};
};

class Requester {
 public:
  // `h` outlives the requester.
  explicit Requester(host::Host& h) : h_(h) {}
  ~Requester();

  // Answers dial-backs on `h` from now on, recording each in dialBacks.
  void ServeDialBacks();
  // From now on a dial-back is recorded at once but answered only once `release` has fired (or
  // after a watchdog). `release` outlives the requester.
  void HoldDialBacks(base::Event& release) { hold_ = &release; }

  // Opens a dial-request stream to `server` and sends a request for `addrs` (binary forms).
  [[nodiscard]] base::Result<std::shared_ptr<network::Stream>> Request(
      const base::Context& ctx, const peer::ID& server, const std::vector<std::string>& addrs,
      uint64_t nonce);
  // The next message from the server.
  [[nodiscard]] static base::Result<pb::Message> Read(network::Stream& s);
  // `numBytes` of dial data in records carrying `chunk` bytes each (the last one the rest).
  [[nodiscard]] static base::Result<void> SendDialData(network::Stream& s, uint64_t numBytes,
                                                       size_t chunk);

  struct Outcome {
    std::optional<pb::DialDataRequest> dataRequest;
    base::Result<pb::Message> response = std::unexpected(base::Error("no response"));
  };
  // A whole exchange as a client would run it: the request, the dial data in 4000-byte records
  // when asked for, and the final message.
  [[nodiscard]] Outcome Exchange(const base::Context& ctx, const peer::ID& server,
                                 const std::vector<multiaddr::Multiaddr>& addrs, uint64_t nonce);

  base::Chan<DialBackSeen> dialBacks{16};

 private:
  host::Host& h_;
  bool serving_ = false;
  std::atomic<base::Event*> hold_ = nullptr;
};

// The binary forms of `addrs`.
[[nodiscard]] std::vector<std::string> Binary(const std::vector<multiaddr::Multiaddr>& addrs);

}  // namespace p2p::autonatv2::testing
