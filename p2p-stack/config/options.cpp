/*
 * Turns each node setting into a callable that writes the configuration record only when it is
 * applied. Builders just capture their arguments; the checks run later against the record as it
 * then stands, so the order of options decides which one is refused. Small helpers cover the
 * repeated patterns: a field set once, flags switched on, and a counter that may be replaced. The
 * other options carry their own lambda.
 */
#include "p2p-stack/config/options.h"

#include "p2p-stack/p2p/host/basic/natmgr.h"

namespace p2p {
namespace {

using config::Config;

base::Result<void> Refuse(const char* text) { return std::unexpected(base::Error(text)); }

// An option that sets a field once: `field` picks it, `text` refuses a second setting.
template <class T, class Field>
Option Once(T value, Field field, const char* text) {
  // The lambda is not mutable, so its captures are const and get copied out: applying the option
  // to a second record works, and both records then share whatever a captured pointer refers to.
  return [value = std::move(value), field, text](Config& cfg) -> base::Result<void> {
    // Tests the field's value, not whether an option ran: a null value passes and leaves the field
    // open to a later setting.
    if (cfg.*field) return Refuse(text);
    cfg.*field = value;
    return {};
  };
}

// An option that sets each of `flags`.
Option SetFlags(std::vector<bool Config::*> flags) {
  // Repeating such an option is harmless, unlike one made by Once.
  return [flags = std::move(flags)](Config& cfg) -> base::Result<void> {
    for (bool Config::*flag : flags) cfg.*flag = true;
    return {};
  };
}

using CounterPtr = std::shared_ptr<swarm::BlackHoleSuccessCounter>;

// A counter option: the counter, none included, replaces an earlier one and marks the choice.
Option Counter(CounterPtr counter, CounterPtr Config::*field, bool Config::*custom) {
  return [counter = std::move(counter), field, custom](Config& cfg) -> base::Result<void> {
    // Last one wins: a counter named "UDP" followed by one named "TCP" on the same field leaves
    // "TCP".
    cfg.*field = counter;
    cfg.*custom = true;
    return {};
  };
}

}  // namespace

Option ChainOptions(std::vector<Option> opts) {
  // The result is itself an option, so chains can be nested inside other chains.
  return [opts = std::move(opts)](Config& cfg) { return cfg.Apply(opts); };
}

Option ListenAddrStrings(std::vector<std::string> texts) {
  // Parsing happens on each application, so a malformed text raises no error when the option is
  // made.
  return [texts = std::move(texts)](Config& cfg) -> base::Result<void> {
    for (const std::string& text : texts) {
      auto addr = multiaddr::Multiaddr::Parse(text);
      if (!addr) return std::unexpected(std::move(addr).error());
      cfg.ListenAddrs.push_back(std::move(*addr));
    }
    return {};
  };
}

Option ListenAddrs(std::vector<multiaddr::Multiaddr> addrs) {
  return [addrs = std::move(addrs)](Config& cfg) -> base::Result<void> {
    cfg.ListenAddrs.insert(cfg.ListenAddrs.end(), addrs.begin(), addrs.end());
    return {};
  };
}

Option Security(protocol::ID id, config::SecurityCtor ctor) {
  return [id = std::move(id), ctor = std::move(ctor)](Config& cfg) -> base::Result<void> {
    // Sees only what was written earlier: the flag being set after this option has run is not
    // caught here.
    if (cfg.Insecure) {
      return Refuse("cannot use security transports with an insecure libp2p configuration");
    }
    cfg.SecurityTransports.push_back({.ID = id, .Constructor = ctor});
    return {};
  };
}

Option Muxer(protocol::ID id, std::shared_ptr<network::Multiplexer> muxer) {
  return [id = std::move(id), muxer = std::move(muxer)](Config& cfg) -> base::Result<void> {
    cfg.Muxers.push_back({.ID = id, .Muxer = muxer});
    return {};
  };
}

Option Peerstore(std::shared_ptr<peerstore::Peerstore> ps) {
  return Once(std::move(ps), &Config::Peerstore, "cannot specify multiple peerstore options");
}

Option Identity(crypto::PrivKeyPtr key) {
  return Once(std::move(key), &Config::PeerKey, "cannot specify multiple identities");
}

Option ConnectionManager(std::shared_ptr<connmgr::ConnManager> cm) {
  return Once(std::move(cm), &Config::ConnManager, "cannot specify multiple connection managers");
}

Option AddrsFactory(basic::AddrsFactory factory) {
  return Once(std::move(factory), &Config::AddrsFactory,
              "cannot specify multiple address factories");
}

Option ResourceManager(std::shared_ptr<network::ResourceManager> rcmgr) {
  return Once(std::move(rcmgr), &Config::ResourceManager,
              "cannot configure multiple resource managers");
}

Option NATManager(config::NATManagerC ctor) {
  return Once(std::move(ctor), &Config::NATManager, "cannot specify multiple NATManagers");
}

Option NATPortMap() {
  // Stores a constructor and creates no manager yet. It fills the same field as NATManager, so
  // using both on one record is refused.
  return NATManager([](network::Network& net) { return basic::NewNATManager(net); });
}

Option MetricsRegisterer(base::metrics::Registerer* reg) {
  return [reg](Config& cfg) -> base::Result<void> {
    if (cfg.DisableMetrics) return Refuse("cannot set registerer when metrics are disabled");
    if (cfg.MetricsRegisterer) return Refuse("registerer already set");
    // Tested last, so a null on a record that already has a registerer reports "already set". The
    // raw pointer is stored as is; the record takes no ownership.
    if (!reg) return Refuse("registerer cannot be nil");
    cfg.MetricsRegisterer = reg;
    return {};
  };
}

Option EnableRelay() { return SetFlags({&Config::RelayCustom, &Config::Relay}); }

Option EnableNATService() { return SetFlags({&Config::EnableService}); }

Option EnableHolePunching(std::vector<holepunch::Option> opts) {
  return [opts = std::move(opts)](Config& cfg) -> base::Result<void> {
    cfg.EnableHolePunching = true;
    cfg.HolePunchingOptions = opts;
    return {};
  };
}

Option WithDialTimeout(base::Duration timeout) {
  return [timeout](Config& cfg) -> base::Result<void> {
    // A refused value leaves any earlier timeout in place, while a valid one overwrites it.
    if (timeout <= base::Duration{}) return Refuse("dial timeout needs to be non-negative");
    cfg.DialTimeout = timeout;
    return {};
  };
}

// The option chooses the field, not the counter's name: one named "TCP" passed here still becomes
// the UDP counter.
Option UDPBlackHoleSuccessCounter(CounterPtr counter) {
  return Counter(std::move(counter), &Config::UDPBlackHoleSuccessCounter,
                 &Config::CustomUDPBlackHoleSuccessCounter);
}

Option IPv6BlackHoleSuccessCounter(CounterPtr counter) {
  return Counter(std::move(counter), &Config::IPv6BlackHoleSuccessCounter,
                 &Config::CustomIPv6BlackHoleSuccessCounter);
}

Option EnableQUICDatagrams() { return SetFlags({&Config::QUICDatagramsEnabled}); }

}  // namespace p2p
