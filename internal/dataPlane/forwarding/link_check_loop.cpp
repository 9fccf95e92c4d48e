/*
 * Runs a check at once and then again on each tick or raised signal, until the context ends. The
 * checks are called from one loop on the caller's thread, so they do not overlap; the network
 * callbacks only filter by peer, raise the signal and log. The callbacks are registered before the
 * first check and removed after the loop.
 */
#include "internal/dataPlane/forwarding/link_check_loop.h"

#include "base/select.h"
#include "base/timer.h"
#include "internal/dataPlane/forwarding/plane_log.h"
#include "internal/logger/logger.h"

namespace zerla::forwarding {

namespace {

logger::EntryBuilder Entry(const LinkCheckTexts& texts, const char* field, const std::string& op) {
  return logger::WithFields({{"module", texts.Module}, {field, op}});
}

void Say(const logger::EntryBuilder& log, const std::string& text) {
  // The text serves as a format string without arguments, so one passed here must hold no "{}".
  if (!text.empty()) log.Debug(fmt::runtime(text));
}

}  // namespace

const LinkCheckTexts& DataPlaneCheckTexts() {
  // One instance for the whole process, so the reference kept in LinkCheckLoop stays valid while a
  // loop runs.
  static const LinkCheckTexts texts{
      .Module = "dataplane",
      .Function = "check_link_status",
      .Fn = "check_link_status",
      .Started = "Network notification service initialized for peer connectivity monitoring",
      .Connected = "New connection established with peer {}",
      .Disconnected = "Peer {} disconnected",
      .Periodic = "Periodic link status check initiated",
      .Manual = "Manual link status check triggered",
      .Exiting = "Exiting check_link_status",
  };
  return texts;
}

void RunLinkCheckLoop(const LinkCheckLoop& loop, const base::Context& ctx,
                      const std::function<void()>& check) {
  const LinkCheckTexts& texts = loop.texts;
  const auto log = Entry(texts, "function", texts.Function);
  Say(log, texts.Started);
  // Copies of all but the signal: the notifee holds no reference into the caller's frame.
  auto wake = [owner = loop.owner, &wanted = loop.wanted, watched = loop.watched, log,
               on_connect = texts.Connected, on_disconnect = texts.Disconnected](
                  const std::shared_ptr<p2p::network::Conn>& conn, bool connected) {
    // Tested first, so that a notification after the owner's end touches neither `watched` nor
    // `wanted`.
    if (owner.IsDone()) return;
    const std::string peer = conn->RemotePeer().String();
    if (!watched(peer)) return;
    wanted.Raise();
    const std::string& text = connected ? on_connect : on_disconnect;
    if (!text.empty()) log.Debug(fmt::runtime(text), ShortPeer(peer));
  };
  auto bundle = std::make_shared<p2p::network::NotifyBundle>();
  bundle->ConnectedF = [wake](p2p::network::Network&, const auto& conn) { wake(conn, true); };
  bundle->DisconnectedF = [wake](p2p::network::Network&, const auto& conn) { wake(conn, false); };
  // Registered before the first check: a connection that changes while that check runs raises the
  // signal and so gets another check.
  if (loop.network) loop.network->Notify(bundle);

  check();
  base::Ticker ticker(loop.clock, loop.period);
  bool done = false;
  // The end of ctx is seen only between checks; a long check has to watch ctx itself to stop
  // sooner.
  while (!done) {
    base::Select()
        .OnReceive(ticker.Channel(),
                   [&](base::Time) {
                     Say(log, texts.Periodic);
                     check();
                   })
        .OnSignal(loop.wanted,
                  [&] {
                    Say(log, texts.Manual);
                    check();
                  })
        .OnDone(ctx, [&] { done = true; })
        .Wait();
  }
  if (loop.network) loop.network->StopNotify(bundle);
  Say(Entry(texts, "fn", texts.Fn), texts.Exiting);
}

}  // namespace zerla::forwarding
