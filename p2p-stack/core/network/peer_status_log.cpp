/*
 * Builds one sampled log line per peer event. A call passes the level check, then the random draw,
 * and only then formats its pairs, so a dropped call costs little. Handshake failures take the
 * same path once their socket address is converted.
 */
#include "p2p-stack/core/network/peer_status_log.h"

#include <atomic>

#include <fmt/format.h>

#include "base/text.h"
#include "p2p-stack/core/network/net_addr.h"
#include "p2p-stack/core/network/security.h"
#include "p2p-stack/log/log.h"

namespace p2p::network {
namespace {

// Not owned: a source stored here has to stay alive until it is replaced.
std::atomic<base::Random*> random_override{nullptr};

base::Random& Source() {
  base::Random* r = random_override.load();
  return r != nullptr ? *r : base::SecureRandomSource();
}

}  // namespace

void LogPeerStatus(int sample_rate, const peer::ID& p, const multiaddr::Multiaddr& addr,
                   const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const log::Logger& logger = *new log::Logger("canonical-log");
  if (!logger.Enabled(log::Level::kInfo)) return;
  // With a rate of 100 the draw lies in 0 to 99 and only 0 logs.
  if (sample_rate > 1 && Source().Uint64n(static_cast<uint64_t>(sample_rate)) != 0) return;
  std::string rest;
  for (const auto& [key, value] : pairs) rest += fmt::format(" {}={}", key, base::Quote(value));
  logger.Infof("CANONICAL_PEER_STATUS: peer={} addr={} sample_rate={}{}", p.String(), addr.String(),
               sample_rate, rest);
}

void LogHandshakeFailure(const RawConn& conn, const peer::ID& expected, std::string_view security,
                         const base::Error& err) {
  auto addr = FromNetAddr(conn.RemoteAddr());
  if (!addr) return;
  LogPeerStatus(100, expected, *addr,
                {{"handshake_failure", std::string(security)}, {"err", err.Message()}});
}

void SetPeerStatusRandom(base::Random* source) { random_override.store(source); }

}  // namespace p2p::network
