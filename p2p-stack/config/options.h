#pragma once
// The node options: each writes fields of the node record and may refuse. Options are values:
// one can be made once and applied to many records. A refusal leaves the record as it was
// before that option, except where an option says what stays. Applied on the caller's thread
// while the record is filled; none builds anything but what its own arguments build.

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "p2p-stack/config/config.h"
#include "p2p-stack/config/options_transport.h"

namespace p2p {

using config::Option;

// Applies `opts` in order, skipping absent ones; the first refusal is returned unchanged and
// what the earlier ones wrote stays.
[[nodiscard]] Option ChainOptions(std::vector<Option> opts);

// Parses each text and appends it to ListenAddrs; on a parse error, the addresses parsed before
// it stay appended and the error is returned.
[[nodiscard]] Option ListenAddrStrings(std::vector<std::string> texts);
[[nodiscard]] Option ListenAddrs(std::vector<multiaddr::Multiaddr> addrs);
// Refused on a record that is Insecure.
[[nodiscard]] Option Security(protocol::ID id, config::SecurityCtor ctor);
[[nodiscard]] Option Muxer(protocol::ID id, std::shared_ptr<network::Multiplexer> muxer);

// Appends the transport's graph entries: the constructor into group "transport", and each of
// `opts` into an option group of this transport's own ("transportopt_" and a secure random
// number, drawn each time the option is applied), from which the constructor's option list is
// filled. Refused when options are given to a constructor without an option list, or when one
// is not of the list's element type.
[[nodiscard]] Option Transport(TransportConstructor ctor, std::vector<std::any> opts = {});

// Each sets its field once; a second setting is refused.
[[nodiscard]] Option Peerstore(std::shared_ptr<peerstore::Peerstore> ps);
[[nodiscard]] Option Identity(crypto::PrivKeyPtr key);
[[nodiscard]] Option ConnectionManager(std::shared_ptr<connmgr::ConnManager> cm);
[[nodiscard]] Option AddrsFactory(basic::AddrsFactory factory);
[[nodiscard]] Option ResourceManager(std::shared_ptr<network::ResourceManager> rcmgr);
[[nodiscard]] Option NATManager(config::NATManagerC ctor);
// The host's UPnP and NAT-PMP port mapping: NATManager with the gateway search.
[[nodiscard]] Option NATPortMap();
// Refused, in this order: with metrics disabled, when one is set already, for none.
[[nodiscard]] Option MetricsRegisterer(base::metrics::Registerer* reg);

[[nodiscard]] Option EnableRelay();
[[nodiscard]] Option EnableNATService();
// Replaces the hole-punching options of an earlier one.
[[nodiscard]] Option EnableHolePunching(std::vector<holepunch::Option> opts = {});
// Refused for 0 or less.
[[nodiscard]] Option WithDialTimeout(base::Duration timeout);
// Each replaces an earlier one; none turns that detection off and keeps the default away.
[[nodiscard]] Option UDPBlackHoleSuccessCounter(
    std::shared_ptr<swarm::BlackHoleSuccessCounter> counter);
[[nodiscard]] Option IPv6BlackHoleSuccessCounter(
    std::shared_ptr<swarm::BlackHoleSuccessCounter> counter);
// Read only by the default QUIC transport, so it must come before FillDefaults.
[[nodiscard]] Option EnableQUICDatagrams();

}  // namespace p2p
