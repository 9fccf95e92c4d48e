#include "internal/dataPlane/p2p/create_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs_root.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/forwarding/receivers.h"
#include "internal/dataPlane/forwarding/senders.h"
#include "internal/dataPlane/p2p/event_tracer.h"
#include "internal/dataPlane/p2p/peer_lists.h"
#include "internal/dataPlane/p2p/tunnel_address_filter.h"
#include "p2p-stack/config/defaults.h"
#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/network/resource_manager.h"
#include "p2p-stack/log/log.h"
#include "p2p-stack/p2p/net/swarm/black_hole_detector.h"
#include "p2p-stack/p2p/protocol/holepunch/tracer.h"
#include "p2p-stack/p2p/security/tls/transport.h"

namespace zerla::p2p {
namespace {

constexpr const char* kListenAddressFormat = "/ip4/0.0.0.0/udp/{}/quic-v1";
constexpr base::Duration kNodeDialTimeout = base::seconds(5);
// Both receive buffers of the host, so that the QUIC socket can take bursts of tunnel traffic.
constexpr std::string_view kReceiveBufferBytes = "2500000";

// Best effort: inside a network namespace of its own the files are read-only, and the node
// works with the host's sizes as well.
void RaiseReceiveBuffers() {
  for (const char* file : {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/rmem_default"}) {
    const std::string path = base::Path(file);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd) (void)!::write(fd.get(), kReceiveBufferBytes.data(), kReceiveBufferBytes.size());
  }
}

}  // namespace

base::Result<std::shared_ptr<::p2p::host::Host>> CreateNode(CreateNodeArgs args) {
  // The bus reports each slow subscriber as an error; under tunnel load that is noise.
  ::p2p::log::SetLevel("eventbus", ::p2p::log::Level::kFatal);
  auto key = ::p2p::crypto::UnmarshalPrivateKey(args.PrivateKey);
  if (!key) return std::unexpected(std::move(key).error());
  const std::string listen = fmt::format(kListenAddressFormat, args.Port);
  if (args.RaiseReceiveBuffers) RaiseReceiveBuffers();
  // One dial decides, and no success is needed: a router's WAN may block UDP for a while, and
  // the tunnel has no other transport to fall back to.
  auto udp_black_hole = ::p2p::swarm::BlackHoleSuccessCounter::New(1, 0, "UDP");
  if (!udp_black_hole) return std::unexpected(std::move(udp_black_hole).error());

  std::vector<::p2p::Option> options = {
      ::p2p::ResourceManager(std::make_shared<::p2p::network::NullResourceManager>()),
      ::p2p::ListenAddrStrings({listen}),
      ::p2p::Identity(*key),
      ::p2p::Security(::p2p::tls::kID, ::p2p::TLSSecurity()),
      ::p2p::DefaultYamuxMuxer(),
      ::p2p::EnableQUICDatagrams(),
      ::p2p::NATPortMap(),
      ::p2p::EnableNATService(),
      ::p2p::EnableHolePunching({::p2p::holepunch::WithTracer(std::move(args.Tracer))}),
      ::p2p::WithDialTimeout(kNodeDialTimeout),
      ::p2p::EnableRelay(),
      ::p2p::UDPBlackHoleSuccessCounter(*udp_black_hole),
  };
  if (args.TunnelAddress) {
    options.push_back(::p2p::AddrsFactory(TunnelAddressFilter(std::move(args.TunnelAddress))));
  }
  auto node = ::p2p::New(std::move(options));
  if (!node) return std::unexpected(std::move(node).error());

  for (auto& [protocol, handler] : args.Handlers) {
    (*node)->SetStreamHandler(protocol, std::move(handler));
  }
  if (!args.SelfOwnRelays.empty()) {
    forwarding::Log("create_node")
        .Debug("Using self provided relay address: [{}]", fmt::join(args.SelfOwnRelays, " "));
    RelayPeers().Set(std::move(args.SelfOwnRelays));
  }
  return node;
}

std::function<base::Result<void>(forwarding::DataPlane&, int port)> CreateNodeStep() {
  return [](forwarding::DataPlane& plane, int port) -> base::Result<void> {
    auto node = CreateNode({
        .PrivateKey = plane.Cfg.load()->PrivateKey,
        .Port = port,
        .Handlers = {{std::string(forwarding::kDataplaneProtocol),
                      [&plane](std::shared_ptr<::p2p::network::Stream> stream) {
                        forwarding::streamHandler(plane, std::move(stream));
                      }}},
        .TunnelAddress = [&plane] { return plane.Cfg.load()->IpAddr; },
        .RaiseReceiveBuffers = true,
        .Tracer = std::make_shared<eventTracer>(),
        .SelfOwnRelays = plane.SelfOwnRelayAddrs,
    });
    if (!node) return std::unexpected(std::move(node).error());
    plane.FileHost(std::move(*node));
    return {};
  };
}

}  // namespace zerla::p2p
