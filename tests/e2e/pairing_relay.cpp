#include "tests/e2e/pairing_relay.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/full_io.h"
#include "base/sync.h"
#include "internal/dataPlane/p2p/address_exchange.h"
#include "internal/dataPlane/p2p/address_exchange_data.h"
#include "p2p-stack/multiaddr/multiaddr.h"
#include "tests/e2e/test_relay_handlers.h"

namespace e2e {
namespace {

namespace ma = ::p2p::multiaddr;
using zerla::p2p::ExchangeData;
using zerla::p2p::kAddressExchangeProtocol;
using zerla::p2p::PeerAddressUpdate;

// As long as a node has to write its data and to take an update.
constexpr base::Duration kStreamDeadline = base::seconds(10);

// The whole of one inbound stream, at most kMaxExchangeData bytes before the deadline.
base::Result<std::string> ReadAll(::p2p::network::Stream& s) {
  (void)s.SetReadDeadline(base::RealClock().Now() + kStreamDeadline);
  std::string data;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = s.Read(buf);
    if (!n && n.error().Is(base::kEOF)) return data;
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    if (data.size() + *n > kMaxExchangeData) {
      return std::unexpected(
          base::Error(fmt::format("exchange data exceeds {} bytes", kMaxExchangeData)));
    }
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

base::Result<ExchangeData> DecodeExchangeData(const std::string& text) {
  ExchangeData data;
  try {
    const auto j = nlohmann::ordered_json::parse(text);
    j.at("Addrs").get_to(data.Addrs);
    j.at("NeighborPeerId").get_to(data.NeighborPeerId);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(fmt::format("exchange data: {}", e.what())));
  }
  return data;
}

std::string EncodeUpdate(const PeerAddressUpdate& update) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& key : update.Keys) j[key] = true;  // the values are not read
  return j.dump();
}

struct Pair {
  ::p2p::peer::ID a, b;
  ma::Multiaddr a_seen, b_seen;
};

}  // namespace

struct PairingRelay::State {
  std::shared_ptr<::p2p::host::Host> host;
  std::function<void(std::string_view)> report;
  // Cancelled when the relay goes: a handler still sending gives up its stream opening.
  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::Background());
  std::atomic<uint64_t> sent = 0;

  base::Mutex mu;
  // Each node that sent its data, and where its connection came from.
  std::map<std::string, ma::Multiaddr> seen;  // under mu

  void Report(const std::string& line) const {
    if (report) report(line);
  }

  void Handle(const std::shared_ptr<::p2p::network::Stream>& s) {
    auto conn = s->Conn();
    if (!conn) {
      (void)s->Reset();
      return;
    }
    const ::p2p::peer::ID from = conn->RemotePeer();
    auto text = ReadAll(*s);
    auto data = text ? DecodeExchangeData(*text) : std::unexpected(text.error());
    if (!data) {
      Report(fmt::format("pairing: refused exchange data from {}: {}", from.String(),
                         data.error().Message()));
      (void)s->Reset();
      return;
    }
    (void)s->Close();
    std::vector<Pair> pairs;
    {
      std::lock_guard lock(mu);
      const ma::Multiaddr& from_seen = seen[from.String()] = conn->RemoteMultiaddr();
      // The neighbours it still reaches only through a relay, among those that sent theirs.
      for (const auto& [id, link] : data->NeighborPeerId) {
        auto other = seen.find(id);
        auto other_id = ::p2p::peer::Decode(id);
        if (other == seen.end() || !other_id) continue;
        pairs.push_back({from, *other_id, from_seen, other->second});
      }
    }
    Report(fmt::format("pairing: {} at {} names {} neighbours, {} of them known", from.String(),
                       conn->RemoteMultiaddr().String(), data->NeighborPeerId.size(),
                       pairs.size()));
    for (const Pair& p : pairs) {
      Send(p.a, p.b, p.b_seen);
      Send(p.b, p.a, p.a_seen);
    }
  }

  // Tells `to` that `about` is reached at `seen`.
  void Send(const ::p2p::peer::ID& to, const ::p2p::peer::ID& about, const ma::Multiaddr& seen) {
    PeerAddressUpdate update;
    update.Keys.push_back(seen.String() + "/p2p/" + about.String());
    const std::string json = EncodeUpdate(update);
    auto [open_ctx, done] = base::WithTimeout(scope.first, kStreamDeadline);
    auto s = host->NewStream(open_ctx, to, {kAddressExchangeProtocol});
    done();
    if (!s) {
      Report(fmt::format("pairing: no stream to {}: {}", to.String(), s.error().Message()));
      return;
    }
    (void)(*s)->SetWriteDeadline(base::RealClock().Now() + kStreamDeadline);
    auto written = base::WriteFull(
        **s, base::ByteSpan(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    if (!written) {
      Report(
          fmt::format("pairing: update to {} failed: {}", to.String(), written.error().Message()));
      (void)(*s)->Reset();
      return;
    }
    (void)(*s)->CloseWrite();
    (void)(*s)->Close();
    ++sent;
    Report(fmt::format("pairing: sent {} {}", to.String(), json));
  }
};

PairingRelay::PairingRelay(std::shared_ptr<::p2p::host::Host> host,
                           std::function<void(std::string_view)> report)
    : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->report = std::move(report);
  std::weak_ptr<State> weak = state_;
  state_->host->SetStreamHandler(kAddressExchangeProtocol,
                                 [weak](std::shared_ptr<::p2p::network::Stream> s) {
                                   if (auto state = weak.lock()) {
                                     state->Handle(s);
                                   } else {
                                     (void)s->Reset();
                                   }
                                 });
}

PairingRelay::~PairingRelay() {
  state_->host->RemoveStreamHandler(kAddressExchangeProtocol);
  state_->scope.second();
}

uint64_t PairingRelay::UpdatesSent() const { return state_->sent.load(); }

namespace {

// "--pairing": the relay program pairs the agents that send it their exchange data, and says
// what it does on its output.
const bool kRegistered = RegisterRelayHandlers(
    {.flag = "--pairing", .install = [](const std::shared_ptr<::p2p::host::Host>& host) {
       // Never freed: the program ends with its host, and a handler must not lose its state
       // before that.
       static PairingRelay* const pairing = new PairingRelay(host, [](std::string_view line) {
         std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
         std::fflush(stdout);
       });
       (void)pairing;
       return base::Result<void>();
     }});

}  // namespace

}  // namespace e2e
