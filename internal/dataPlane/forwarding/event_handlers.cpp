// The local events of the live data plane: each action decodes its payload into its input and
// answers {} on success, {"error": text} on failure.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dataPlane/forwarding/data_plane.h"
#include "internal/dataPlane/forwarding/exit_node.h"

namespace zerla::forwarding {

namespace {

using nlohmann::json;

json Ok() { return json::object(); }
json Fail(std::string text) { return json{{"error", std::move(text)}}; }

// `data` through its JSON text into T, as every action takes its input: a failure is the reply,
// with `what` naming the input and `encoded` what was encoded.
template <typename T>
std::optional<T> Decode(const json& data, const char* what, json& reply,
                        const char* encoded = "data") {
  std::string text;
  try {
    // A text that is not UTF-8 cannot be encoded; an in-process caller can hand one over.
    text = data.dump();
  } catch (const json::exception& e) {
    reply = Fail(fmt::format("error marshalling {}: {}", encoded, e.what()));
    return std::nullopt;
  }
  try {
    return json::parse(text).get<T>();
  } catch (const json::exception& e) {
    reply = Fail(fmt::format("error unmarshalling {}: {}", what, e.what()));
    return std::nullopt;
  }
}

// The payload of an action taken as a generic object, read key by key. After the first failure
// every Get is empty and Reply() is the answer that names it.
class Payload {
 public:
  Payload(const json& data, const char* what) : what_(what) {
    object_ = Decode<json>(data, what, reply_);
    if (object_ && !object_->is_object()) {
      reply_ = Fail(fmt::format("error unmarshalling {}: expected an object, got {}", what,
                                object_->type_name()));
      object_.reset();
    }
  }
  // The event server checks the keys before the handler runs; this only keeps an unchecked
  // caller from ending the daemon.
  template <typename T>
  std::optional<T> Get(const char* key) {
    if (!object_) return std::nullopt;
    if (auto it = object_->find(key); it != object_->end()) {
      try {
        return it->get<T>();
      } catch (const json::exception&) {
      }
    }
    reply_ = Fail(
        fmt::format("error unmarshalling {}: \"{}\" is missing or of the wrong type", what_, key));
    object_.reset();
    return std::nullopt;
  }
  [[nodiscard]] const json& Object() const { return *object_; }
  [[nodiscard]] json Reply() const { return reply_; }

 private:
  const char* what_;
  std::optional<json> object_;
  json reply_;
};

json ResultReply(const base::Result<void>& done) {
  return done ? Ok() : Fail(done.error().Message());
}

base::Result<void> Failed(std::string text) {
  return std::unexpected(base::Error(std::move(text)));
}

// Decodes the payload into T and answers with what `action` makes of it.
template <typename T, typename Action>
json Apply(const json& data, const char* what, Action action) {
  json reply;
  std::optional<T> input = Decode<T>(data, what, reply);
  if (!input) return reply;
  return ResultReply(action(*input));
}

constexpr const char* kPeerConfig = "peer config";
constexpr const char* kForwardingRule = "forwarding rule";

}  // namespace

json DataPlane::EventNewJoinedPeer(const json& data) {
  return Apply<cfg::PeerCfg>(data, kPeerConfig, [this](const cfg::PeerCfg& peer) {
    auto joined = NewJoinedPeer(peer);
    if (!joined) return Failed(fmt::format("error joining new peer: {}", joined.error().Message()));
    return base::Result<void>{};
  });
}

json DataPlane::EventRemoveJoinedPeer(const json& data) {
  return Apply<cfg::PeerCfg>(data, kPeerConfig,
                             [this](const cfg::PeerCfg& peer) { return RemoveJoinedPeer(peer); });
}

json DataPlane::EventAddForwardingRule(const json& data) {
  return Apply<cfg::ForwardingRule>(
      data, kForwardingRule, [this](const cfg::ForwardingRule& r) { return AddForwardingRule(r); });
}

json DataPlane::EventRemoveForwardingRule(const json& data) {
  return Apply<cfg::ForwardingRule>(data, kForwardingRule, [this](const cfg::ForwardingRule& r) {
    return RemoveForwardingRule(r);
  });
}

json DataPlane::EventExitNode(const json& data) {
  Payload in(data, "enable exit node data");
  auto enable = in.Get<bool>("enableExit");
  auto address = in.Get<std::string>("ipAddr");
  if (!enable || !address) return in.Reply();
  ExitNode = *enable;
  // The masquerade keeps its own failures in the log: the switch above is what was asked.
  ::zerla::forwarding::ExitNode(engine_, *enable, *address);
  return Ok();
}

json DataPlane::EventRouteToExitNode(const json& data) {
  Payload in(data, "route to exit node data");
  auto route_to_exit = in.Get<std::string>("routeToExit");
  if (!route_to_exit) return in.Reply();
  const json& object = in.Object();
  // Whole values: the route loops and the TUN reader take the new ones on their next use.
  RouteToExit.store(std::make_shared<const std::string>(std::move(*route_to_exit)));
  if (auto dns = object.find("dns"); dns != object.end() && dns->is_string()) {
    DNS.store(std::make_shared<const std::string>(dns->get<std::string>()));
  }
  constexpr const char* kSubnets = "masquerade subnet data";
  // A missing list is null, which no list decodes from.
  json reply;
  auto subnets = Decode<std::vector<std::string>>(object.value("masqueradeSubnet", json()),
                                                  kSubnets, reply, kSubnets);
  if (!subnets) return reply;
  MasqueradeSubnet.store(std::make_shared<const std::vector<std::string>>(std::move(*subnets)));
  return Ok();
}

json DataPlane::EventUpdateTunAddr(const json& data) {
  Payload in(data, "tun data");
  auto address = in.Get<std::string>("ipAddr");
  if (!address) return in.Reply();
  if (!TunDev) return Fail("no TUN device");
  const std::shared_ptr<const cfg::Cfg> cfg = Cfg.load();
  return ResultReply(TunDev->UpdateTunAddr(cfg->Iface, cfg->IpAddr, *address));
}

}  // namespace zerla::forwarding
