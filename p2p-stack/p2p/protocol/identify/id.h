#pragma once

// The identify service: on every connection it asks the peer who it is ("/ipfs/id/1.0.0") and
// writes the answer into the peerstore and onto the bus; it answers such requests for this node,
// and pushes a fresh message ("/ipfs/id/push/1.0.0") to connected peers whenever the node's
// protocols or addresses change.
// Threading: every operation is thread-safe. Tasks: the change loop and its pusher, the
// observed-address worker and the NAT emitter's worker (all joined by Close), one task per
// identification and at most 32 push tasks at once. Lock order: connsMu_,
// addrMu_ and the snapshot's mutex are never held together.
// Ownership: the host outlives the service. Stream handlers and the network notifiee stay
// registered after Close and reach the service through weak references; destroying the service
// waits for the identifications still running.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/sync.h"
#include "base/task.h"
#include "p2p-stack/core/event/bus.h"
#include "p2p-stack/core/host/host.h"
#include "p2p-stack/core/network/network.h"
#include "p2p-stack/core/record/envelope.h"
#include "p2p-stack/p2p/protocol/identify/metrics_tracer.h"
#include "p2p-stack/p2p/protocol/identify/nat_emitter.h"
#include "p2p-stack/p2p/protocol/identify/obsaddr.h"
#include "p2p-stack/p2p/protocol/identify/pb/identify.pb.h"

namespace p2p::identify {

inline constexpr std::string_view kID = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIDPush = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kServiceName = "libp2p.identify";
// The time allowed to open an identify stream and, as its deadline, for the exchange on it.
inline constexpr base::Duration kTimeout = base::seconds(30);
inline constexpr int kMaxPushConcurrency = 32;
inline constexpr base::Duration kPushStreamTimeout = base::seconds(5);
// Our own message's addresses, protocol IDs and version texts together.
inline constexpr size_t kMaxOwnIdentifyMsgSize = 4096 - 256;
inline constexpr base::Duration kRecentlyConnectedAddrTTL = base::minutes(15);
// Addresses taken from one message, and kept of a peer after its last connection closed.
inline constexpr size_t kConnectedPeerMaxAddrs = 500;
inline constexpr size_t kRecentlyConnectedPeerMaxAddrs = 20;
// The NAT device type is evaluated at most this often.
inline constexpr base::Duration kNATEventInterval = base::seconds(60);

struct config {
  std::string protocolVersion;
  std::string userAgent;
  bool disableSignedPeerRecord = false;
  std::shared_ptr<MetricsTracer> metricsTracer;
  bool disableObservedAddrManager = false;
};
using Option = std::function<void(config&)>;

// An empty text keeps the default user agent.
[[nodiscard]] Option UserAgent(std::string ua);
[[nodiscard]] Option ProtocolVersion(std::string s);
[[nodiscard]] Option DisableSignedPeerRecord();
[[nodiscard]] Option WithMetricsTracer(std::shared_ptr<MetricsTracer> tr);
[[nodiscard]] Option DisableObservedAddrManager();

// A host that rewrites addresses into the form it announces; when the host offers it, the
// observed-address manager compares and counts addresses in that form.
class MultiaddrNormalizer {
 public:
  virtual ~MultiaddrNormalizer() = default;
  [[nodiscard]] virtual multiaddr::Multiaddr NormalizeMultiaddr(
      const multiaddr::Multiaddr& addr) const = 0;
};

class IDService {
 public:
  virtual ~IDService() = default;
  // Always succeeds.
  virtual base::Result<void> Close() = 0;
  // Blocks until the identification of `c` has ended.
  virtual void IdentifyConn(const std::shared_ptr<network::Conn>& c) = 0;
  // Fires once the identification of `c` has ended, successfully or not; a connection is
  // identified once. Fired already for a closed connection the service does not know, and once
  // the service is closed before it started.
  [[nodiscard]] virtual std::shared_ptr<const base::Event> IdentifyWait(
      const std::shared_ptr<network::Conn>& c) = 0;
  [[nodiscard]] virtual std::vector<multiaddr::Multiaddr> ObservedAddrsFor(
      const multiaddr::Multiaddr& local) = 0;
  [[nodiscard]] virtual std::vector<multiaddr::Multiaddr> OwnObservedAddrs() = 0;
  virtual void Start() = 0;
};

// What this node announces.
struct identifySnapshot {
  uint64_t seq = 0;
  protocol::IDs protocols;                  // ascending
  std::vector<multiaddr::Multiaddr> addrs;  // ascending by binary form, then trimmed
  record::EnvelopePtr record;
  // Equal content; seq is not compared.
  [[nodiscard]] bool Equal(const identifySnapshot& other) const;
};

class idService final : public IDService, public std::enable_shared_from_this<idService> {
 public:
  ~idService() override;

  base::Result<void> Close() override;
  void IdentifyConn(const std::shared_ptr<network::Conn>& c) override;
  std::shared_ptr<const base::Event> IdentifyWait(const std::shared_ptr<network::Conn>& c) override;
  // Empty without the observed-address manager.
  std::vector<multiaddr::Multiaddr> ObservedAddrsFor(const multiaddr::Multiaddr& local) override;
  std::vector<multiaddr::Multiaddr> OwnObservedAddrs() override;
  void Start() override;

  // The network notifiee's side.
  void Connected(const std::shared_ptr<network::Conn>& c);
  void Disconnected(const std::shared_ptr<network::Conn>& c);

  // Applies one message read from `c`'s peer (consume.cpp); malformed content is skipped, never
  // an error.
  void consumeMessage(const ::identify::pb::Identify& mes, const std::shared_ptr<network::Conn>& c,
                      bool is_push);

  [[nodiscard]] identifySnapshot CurrentSnapshot() const;

  const std::shared_ptr<host::Host> Host;
  const std::string UserAgent;
  const std::string ProtocolVersion;

 private:
  friend base::Result<std::shared_ptr<idService>> NewIDService(std::shared_ptr<host::Host> h,
                                                               std::vector<Option> opts);
  struct entry {
    std::shared_ptr<base::Event> IdentifyWaitChan;
    identifyPushSupport PushSupport = identifyPushSupport::Unknown;
    uint64_t Sequence = 0;
  };
  using ConnTable = std::map<std::shared_ptr<network::Conn>, entry,
                             std::owner_less<std::shared_ptr<network::Conn>>>;

  idService(std::shared_ptr<host::Host> h, config cfg);

  // Until Start has built the first snapshot; false once the service was closed first.
  [[nodiscard]] bool waitSetup() const;
  void loop(const base::Context& ctx, event::Subscription& sub);
  void sendPushes(const base::Context& ctx);
  void pushTo(const base::Context& ctx, const std::shared_ptr<network::Conn>& c);
  [[nodiscard]] base::Result<void> identifyConn(const std::shared_ptr<network::Conn>& c);
  [[nodiscard]] base::Result<std::shared_ptr<network::Stream>> newStreamAndNegotiate(
      const base::Context& ctx, const std::shared_ptr<network::Conn>& c, std::string_view proto);
  [[nodiscard]] base::Result<void> sendIdentifyResp(const std::shared_ptr<network::Stream>& s,
                                                    bool is_push);
  [[nodiscard]] base::Result<void> handleIdentifyResponse(const std::shared_ptr<network::Stream>& s,
                                                          bool is_push);
  void handlePush(const std::shared_ptr<network::Stream>& s);
  [[nodiscard]] ::identify::pb::Identify createBaseIdentifyResponse(
      const std::shared_ptr<network::Conn>& c, const identifySnapshot& snapshot) const;
  [[nodiscard]] std::optional<std::string> getSignedRecord(const identifySnapshot& snapshot) const;
  [[nodiscard]] bool updateSnapshot();

  void consumeReceivedPubKey(const std::shared_ptr<network::Conn>& c, const std::string& kb);
  void ageAddrs(const std::shared_ptr<network::Conn>& c);
  void emit(const std::unique_ptr<event::Emitter>& emitter, event::Event evt);

  const std::shared_ptr<MetricsTracer> metricsTracer_;
  // Both absent with DisableObservedAddrManager; the emitter reads the manager, so goes first.
  std::unique_ptr<ObservedAddrManager> observedAddrMgr_;
  std::unique_ptr<natEmitter> natEmitter_;
  const bool disableSignedPeerRecord_;
  base::Event setupCompleted_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Background());
  // Ends only when the service is destroyed: what identifications wait on besides their time-out.
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Background());
  std::unique_ptr<base::Task> loopTask_;
  base::Mutex tasksMu_;
  std::list<std::unique_ptr<base::Task>> identifications_;

  mutable base::RWMutex connsMu_;
  ConnTable conns_;
  base::Mutex addrMu_;
  struct {
    std::unique_ptr<event::Emitter> evtPeerProtocolsUpdated;
    std::unique_ptr<event::Emitter> evtPeerIdentificationCompleted;
    std::unique_ptr<event::Emitter> evtPeerIdentificationFailed;
  } emitters_;
  mutable base::Mutex snapshotMu_;
  identifySnapshot currentSnapshot_;
  std::shared_ptr<network::Notifiee> notifiee_;
};

// The service for `h`; no handler, notifiee or task until Start, but the observed-address manager
// and the NAT emitter run from here on unless disabled. Fails with "failed to create observed
// address manager: <error>" or "failed to create nat emitter: <error>".
[[nodiscard]] base::Result<std::shared_ptr<idService>> NewIDService(std::shared_ptr<host::Host> h,
                                                                    std::vector<Option> opts = {});

// Checks a peer's signed record: its addresses, or why it cannot be taken from `p`.
[[nodiscard]] base::Result<std::vector<multiaddr::Multiaddr>> consumeSignedPeerRecord(
    const peer::ID& p, const record::Envelope& envelope);

}  // namespace p2p::identify
