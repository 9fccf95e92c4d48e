/*
 * Trades addresses with the relays and turns their answers into hole-punch tasks.
 * UDPHolePunchViaRelay registers the stream handler and runs the senders; an inbound stream goes
 * from HandleStream through ReadUpdate to Act, which replaces the neighbour's stage and hands over
 * to StartTask. The two directions meet in env_.stages: SendToRelay empties the addresses of a
 * directly reached neighbour, which makes Act take its next update as changed. A stored stage is
 * replaced by a changed copy rather than edited, so code still holding the old pointer keeps a
 * consistent view.
 */
#include "internal/dataPlane/p2p/address_exchange.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "base/full_io.h"
#include "base/timer.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/dataPlane/p2p/direct_connect.h"
#include "internal/dataPlane/p2p/usable_address.h"

namespace zerla::p2p {
namespace {

using forwarding::HolePunchStages;
using forwarding::ShortPeer;

std::string RemotePeer(const ::p2p::network::Stream& s) {
  auto conn = s.Conn();
  return conn ? conn->RemotePeer().String() : std::string();
}

// Asks for the relay list on every call, so a changed list counts from the next stream on. An
// empty id, which RemotePeer gives for a stream without a connection, matches no relay.
bool IsRelay(const HolePunchEnv& env, const std::string& peer_id) {
  if (peer_id.empty() || !env.relays) return false;
  const auto relays = genUsableAddress(env.relays());
  return std::ranges::any_of(relays, [&](const auto& r) { return r.first.String() == peer_id; });
}

// The whole update, read before any lock is taken: at most kMaxUpdateSize bytes within
// kUpdateReadDeadline on the env's clock, after which the stream is reset under the reader.
base::Result<std::string> ReadUpdate(const base::Context& ctx, ::p2p::network::Stream& s,
                                     base::Clock& clock) {
  auto [read_ctx, cancel] = base::WithTimeout(ctx, kUpdateReadDeadline, clock);
  // Read takes no context, so the deadline has to act on the stream itself: the reset is what ends
  // a blocked Read.
  base::AfterFuncHandle watchdog = base::AfterFunc(read_ctx, [&s] { (void)s.Reset(); });
  std::string data;
  std::array<uint8_t, 4096> buf;
  base::Result<std::string> out;
  for (;;) {
    auto n = s.Read(buf);
    // Checked before the result of the read, because the watchdog's reset would otherwise be
    // reported as a plain stream error instead of a timeout.
    if (read_ctx.IsDone()) {
      out = std::unexpected(base::Error(
          fmt::format("address update not received within {}s",
                      std::chrono::duration_cast<base::seconds>(kUpdateReadDeadline).count())));
      break;
    }
    if (!n && n.error().Is(base::kEOF)) break;
    if (!n) {
      out = std::unexpected(n.error());
      break;
    }
    // Zero bytes end the update as kEOF does, so the loop cannot spin on a stream that yields
    // nothing.
    if (*n == 0) break;
    // Tested before the append, so data never grows past the limit: a total of 65536 bytes passes,
    // 65537 is refused.
    if (data.size() + *n > kMaxUpdateSize) {
      out = std::unexpected(
          base::Error(fmt::format("address update exceeds {} bytes", kMaxUpdateSize)));
      break;
    }
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Stopped before cancel(), which ends read_ctx and would otherwise set off the reset on a stream
  // that was read to its end.
  watchdog.Stop();
  cancel();
  // out starts as an empty string, a success, and stays one unless the loop stored an error.
  if (out) out = std::move(data);
  return out;
}

}  // namespace

// One mutex for the whole process, so updates handled by different AddressExchange objects take
// turns too.
base::Mutex& addressExchangeMu() {
  static base::Mutex mu;
  return mu;
}

AddressExchange::AddressExchange(const base::Context& ctx, HolePunchEnv env)
    : ctx_(ctx), env_(std::move(env)) {}

AddressExchange::~AddressExchange() {
  std::vector<std::unique_ptr<base::Task>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // The tasks are moved out so that the joins below run without tasks_mu_.
    tasks.swap(tasks_);
  }
  tasks.clear();  // each Task cancels and joins
}

void AddressExchange::SendToRelay(const base::Context& ctx, const ::p2p::peer::ID& relay) {
  auto log = forwarding::Log(env_.fn);
  const std::string relay_short = forwarding::ShortPeer(relay);
  ExchangeData data;
  std::vector<std::pair<std::string, forwarding::LinkStatus>> links;
  // The records are copied first, so the connection lookups and stage updates below run outside
  // the Range callback.
  env_.links.Range([&](const std::string& id, const forwarding::LinkStatus& link) {
    links.emplace_back(id, link);
    return true;
  });
  for (auto& [id, link] : links) {
    auto peer = ::p2p::peer::Decode(id);
    // Both the record and a live connection must say so. A neighbour marked direct but connected
    // over TCP is still sent to the relay, and so is an id that does not decode.
    const bool direct_udp = peer && link.Status == forwarding::kLinkDirect &&
                            std::ranges::any_of(env_.host->Network()->ConnsToPeer(*peer),
                                                [](const auto& c) { return IsDirectUDP(*c); });
    if (!direct_udp) {
      data.NeighborPeerId.emplace(id, std::move(link));
      continue;
    }
    // Reached directly: the next update for it counts as new, whatever it names.
    env_.stages.Update(id, [](std::shared_ptr<HolePunchStages>& stage) {
      // Works on a copy, or on a new stage when none is stored. With Addrs empty, an update of one
      // address already differs in size, 1 against 0.
      auto next =
          stage ? std::make_shared<HolePunchStages>(*stage) : std::make_shared<HolePunchStages>();
      next->Addrs.clear();
      stage = std::move(next);
    });
  }
  if (data.NeighborPeerId.empty()) {
    log.Debug(
        "no peers in link status map require udp holepunching, skipping address send to relay "
        "peer {}",
        relay_short);
    return;
  }

  log.Debug("sending address data to relay peer {}", relay_short);
  // The deadline covers the opening of the stream; it is cancelled as soon as NewStream returns.
  auto [open_ctx, cancel] = base::WithTimeout(ctx, kStreamOpenDeadline, env_.clock);
  auto s = env_.host->NewStream(open_ctx, relay, {kAddressExchangeProtocol});
  cancel();
  if (!s) return;
  const std::string own_ip = OwnTunnelIP(env_);
  for (const auto& addr : env_.host->Addrs()) {
    if (AdvertisableAddr(addr, own_ip)) data.Addrs.emplace(addr.String(), true);
  }
  const std::string json = data.MarshalJSON();
  auto written = base::WriteFull(
      **s, base::ByteSpan(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!written) {
    log.Debug("failed to send address data to relay peer {}: {}", relay_short,
              written.error().Message());
    (void)(*s)->Reset();
    return;
  }
  (void)(*s)->CloseWrite();
  log.Debug("sent address data to relay peer {}: {}", relay_short, json);
  (void)(*s)->Close();
}

// A peer that is no relay, or an update that cannot be read in full, is counted and its stream
// reset. An update that was read but does not decode is logged, and its stream is closed normally.
void AddressExchange::HandleStream(const std::shared_ptr<::p2p::network::Stream>& s) {
  const std::string relay = RemotePeer(*s);
  if (!IsRelay(env_, relay)) {
    // Only a relay may make the node dial addresses of its choosing.
    ++refused_peers_;
    forwarding::Log(env_.fn).Debug("refused address data from peer {}: not a relay",
                                   ShortPeer(relay));
    (void)s->Reset();
    return;
  }
  auto data = ReadUpdate(ctx_, *s, env_.clock);
  if (!data) {
    ++refused_updates_;
    forwarding::Log(env_.fn).Debug("failed to read address data from relay peer {}: {}",
                                   ShortPeer(relay), data.error().Message());
    (void)s->Reset();
    return;
  }
  {
    // Held through decoding and Act, so that Act's load, comparison and store of a stage cannot
    // interleave with those of another update.
    std::lock_guard lock(addressExchangeMu());
    auto update = UnmarshalPeerAddressUpdate(*data);
    if (!update) {
      forwarding::Log(env_.fn).Debug("failed to unmarshal address data from relay peer {}: {}",
                                     ShortPeer(relay), update.error().Message());
    } else {
      Act(*update);
    }
  }
  (void)s->Close();
}

void AddressExchange::Act(const PeerAddressUpdate& update) {
  auto log = forwarding::Log(env_.fn);
  auto p = update.Peer();
  if (!p) return;
  const std::string pid = p->String();
  const std::string short_id = forwarding::ShortPeer(pid);
  auto link = env_.links.Load(pid);
  // A link record is required, so a relay cannot start a task for a peer the node does not list.
  if (!link) {
    log.Debug("no link status found for peer {}, skipping udp holepunch", short_id);
    return;
  }
  HolePunchStages stage;
  if (auto stored = env_.stages.Load(pid); stored && *stored) {
    stage = **stored;
  } else {
    log.Debug("no hole punch stage found for peer {}, initializing new stage", short_id);
  }
  const auto addrs = update.Addrs();
  // Compares the two as sets: map keys are unique, so equal sizes with every new key present mean
  // the same addresses. Ports {4001, 4002} followed by {4002, 4001} are no change; adding 4003 is
  // one.
  const bool changed =
      addrs.size() != stage.Addrs.size() ||
      std::ranges::any_of(addrs, [&](const auto& a) { return !stage.Addrs.contains(a.first); });
  // Unchanged addresses still start a new run when the last one is over and the link is not
  // direct.
  if ((stage.Status || link->Status == forwarding::kLinkDirect) && !changed) {
    log.Debug(
        "udp holepunch already in progress or direct connection established for peer {}, "
        "skipping: status={}, addrsUpdate={}",
        short_id, stage.Status, changed);
    return;
  }
  stage.Addrs = addrs;
  // Cancel stays set after a run has ended; Done is closed by then, so the wait below returns at
  // once. For a live run the wait has no time limit and holds addressExchangeMu, so a hole-punch
  // task must never need that mutex in order to finish.
  if (stage.Cancel) {
    log.Debug("status is {}, address update is {}, cancelling previous udp holepunch for peer {}",
              stage.Status, changed, short_id);
    (*stage.Cancel)();
    // The old task's last write to the stage must land before the new stage is stored.
    if (stage.Done) (void)stage.Done->Pop(base::Background());
    log.Debug("previous udp holepunch for peer {} has ended", short_id);
  }
  // Derived from ctx_ and not from the stream, so the task outlives the stream that asked for it.
  auto [task_ctx, cancel] = base::WithCancel(ctx_);
  stage.Ctx = task_ctx;
  stage.Cancel = cancel;
  stage.Done = std::make_shared<base::Chan<std::monostate>>(0);
  stage.Status = true;
  // Stored before the task starts, so that StartTask's failure path finds the stage carrying this
  // Done.
  env_.stages.Store(pid, std::make_shared<HolePunchStages>(stage));
  StartTask(*p, addrs, task_ctx, stage.Done);
}

void AddressExchange::StartTask(const ::p2p::peer::ID& p,
                                const std::map<std::string, std::string>& addrs,
                                const base::Context& task_ctx,
                                const std::shared_ptr<base::Chan<std::monostate>>& done) {
  // The arguments are captured by value because the task outlives this call. The bare this holds
  // because the destructor joins the tasks.
  auto body = [this, p, addrs, done](const base::Context& ctx) {
    udpHolePunch(ctx, env_, addrs, kMechanismLabel, p, done);
  };
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are dropped at the next start, which keeps the list from growing with each run.
  std::erase_if(tasks_, [](const std::unique_ptr<base::Task>& t) { return t->IsFinished(); });
  auto task = base::Task::Start(std::move(body), {.name = "udp-holepunch", .parent = task_ctx});
  if (task) {
    tasks_.push_back(std::move(*task));
    return;
  }
  forwarding::Log(env_.fn).Debug("failed to start udp holepunch for peer {}: {}",
                                 forwarding::ShortPeer(p), task.error().Message());
  // Nothing runs: the stage must not stay "in progress".
  env_.stages.Update(p.String(), [&](std::shared_ptr<HolePunchStages>& stage) {
    // Done identifies the run: a stage that by now belongs to another run is left alone.
    if (!stage || stage->Done != done) return;
    auto next = std::make_shared<HolePunchStages>(*stage);
    next->Status = false;
    stage = std::move(next);
  });
  // The body that would have ended the run never started, so Done is closed here; otherwise the
  // next update for this neighbour would wait on it forever in Act.
  done->Close();
}

void UDPHolePunchViaRelay(const base::Context& ctx, const HolePunchEnv& env, base::WaitGroup& wg) {
  wg.Add(1);
  base::ScopeExit leave([&] { wg.Done(); });
  auto log = forwarding::Log(env.fn);
  log.Debug("starting UDP hole punching via relay");
  const auto relays = genUsableAddress(env.relays ? env.relays() : std::vector<std::string>{});
  auto exchange = std::make_shared<AddressExchange>(ctx, env);
  // The handler stays registered after this function returns, so it must not keep the exchange
  // alive. While a stream is being handled, the locked pointer holds the exchange until
  // HandleStream is done.
  std::weak_ptr<AddressExchange> weak = exchange;
  env.host->SetStreamHandler(kAddressExchangeProtocol,
                             [weak](std::shared_ptr<::p2p::network::Stream> s) {
                               if (auto x = weak.lock()) {
                                 x->HandleStream(s);
                               } else {
                                 (void)s->Reset();
                               }
                             });
  std::vector<std::unique_ptr<base::Task>> senders;
  for (const auto& [id, info] : relays) {
    const bool tcp = std::ranges::any_of(
        info.Addrs, [](const auto& a) { return a.String().find("tcp") != std::string::npos; });
    if (tcp) continue;
    // exchange and env are captured by reference, which holds because the senders are joined
    // before this function returns. The id is copied, since the loop variable ends with its
    // iteration.
    auto sender = [&exchange, &env, relay = id](const base::Context& c) {
      base::Ticker ticker(env.clock, kAddressSendPeriod);
      // Sends first and waits afterwards; Pop fails once the context ends, and that ends the loop.
      do {
        exchange->SendToRelay(c, relay);
      } while (ticker.Channel().Pop(c));
    };
    auto task = base::Task::Start(sender, {.name = "address-send", .parent = ctx});
    if (!task) {
      log.Debug("failed to start address sender for relay peer {}: {}", forwarding::ShortPeer(id),
                task.error().Message());
      continue;
    }
    senders.push_back(std::move(*task));
  }
  for (auto& s : senders) s->Join();
  log.Debug("Exiting udp holepunch");
}

}  // namespace zerla::p2p
