/*
 * Keeps the running totals of memory, streams, connections and file descriptors for one scope, and
 * admits or refuses each charge against that scope's limit. Admission tests the bounds before a
 * counter moves, so a refused charge leaves the totals as they were. The single-item add and
 * remove calls turn a direction into a pair of counts and go through the batch versions, so both
 * share the same checks. Releases don't fail: they subtract, and a result below zero is logged and
 * set to zero.
 */
#include "p2p-stack/p2p/host/resource-manager/resources.h"

#include <limits>

#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/p2p/host/resource-manager/errors.h"
#include "p2p-stack/p2p/host/resource-manager/log.h"

namespace p2p::resource_manager {
namespace {

using network::Direction;

bool IsInbound(Direction dir) { return dir == Direction::DirInbound; }

// Subtracts, clamping at zero with the warning `bug`.
void Release(int64_t& counter, int64_t n, const char* bug) {
  counter -= n;
  // Below zero means more was given back than charged: a counter of 2 with a release of 3 gives
  // -1, which becomes 0. Left negative, it would let later charges go past the limit unnoticed.
  if (counter < 0) {
    logger().Warn(bug);
    counter = 0;
  }
}

// The three checks of a pair of counts: inbound, outbound, then both together ("stream" or
// "connection" names the kind in the refusal).
base::Result<void> CheckPair(const char* kind, int64_t have_in, int64_t have_out, int64_t in,
                             int64_t out, int64_t limit_in, int64_t limit_out,
                             int64_t limit_total) {
  // A charge may reach the limit but not pass it: with 3 held and a limit of 4, one more fits and
  // two do not. The test on `in` keeps a purely outbound charge from being refused over the
  // inbound count.
  if (in > 0 && have_in + in > limit_in) {
    return std::unexpected(
        StreamOrConnRefusal(fmt::format("inbound {}", kind), have_in, in, limit_in));
  }
  if (out > 0 && have_out + out > limit_out) {
    return std::unexpected(
        StreamOrConnRefusal(fmt::format("outbound {}", kind), have_out, out, limit_out));
  }
  // Each direction can fit by itself and still fail here: 3 inbound and 4 outbound under a total
  // of 7 leave no room for either kind.
  if (have_in + have_out + in + out > limit_total) {
    return std::unexpected(StreamOrConnRefusal(kind, have_in + have_out, in + out, limit_total));
  }
  return {};
}

}  // namespace

base::Result<void> resources::checkMemory(int64_t rsvp, uint8_t prio) const {
  // A negative size would lower the counter through the reserve path, so it is refused before
  // anything else.
  if (rsvp < 0) {
    return std::unexpected(
        base::Error(fmt::format("can't reserve negative memory. rsvp={}", rsvp)));
  }
  const int64_t limit = this->limit->GetMemoryLimit();
  // Under the largest limit priority plays no part and the sum isn't tested, which is why
  // reserveMemory has its own overflow guard.
  if (limit == std::numeric_limits<int64_t>::max()) return {};
  // Exact in 128 bits: (p + 1) × limit overflows 64 bits for limits near the top.
  const auto threshold = static_cast<int64_t>(static_cast<__int128>(prio + 1) * limit / 256);
  // With a limit of 1024, priority 127 gives 128 * 1024 / 256 = 512 and priority 255 the full
  // 1024. The addition is done in int, so 255 + 1 is 256 and does not wrap to 0. The division
  // rounds down.
  int64_t new_memory = 0;
  // A sum too big for 64 bits counts as over the threshold. The error carries the full limit
  // together with the priority, not the reduced threshold.
  if (__builtin_add_overflow(memory, rsvp, &new_memory) || new_memory > threshold) {
    return std::unexpected(ErrMemoryLimitExceeded{
        .current = memory,
        .attempted = rsvp,
        .limit = limit,
        .priority = prio,
        .err = network::ErrResourceLimitExceeded,
    }
                               .ToError());
  }
  return {};
}

base::Result<void> resources::reserveMemory(int64_t size, uint8_t prio) {
  if (auto ok = checkMemory(size, prio); !ok) return ok;
  // A reservation the largest limit admits unchecked still may not wrap the counter.
  if (__builtin_add_overflow(memory, size, &memory)) {
    // The builtin has already stored the wrapped sum in the counter, so it must be overwritten.
    memory = std::numeric_limits<int64_t>::max();
  }
  return {};
}

void resources::releaseMemory(int64_t size) {
  Release(memory, size, "BUG: too much memory released");
}

base::Result<void> resources::addStream(Direction dir) {
  return IsInbound(dir) ? addStreams(1, 0) : addStreams(0, 1);
}

base::Result<void> resources::addStreams(int64_t incount, int64_t outcount) {
  if (auto ok =
          CheckPair("stream", nstreamsIn, nstreamsOut, incount, outcount,
                    limit->GetStreamLimit(Direction::DirInbound),
                    limit->GetStreamLimit(Direction::DirOutbound), limit->GetStreamTotalLimit());
      !ok) {
    return ok;
  }
  nstreamsIn += incount;
  nstreamsOut += outcount;
  return {};
}

void resources::removeStream(Direction dir) {
  if (IsInbound(dir)) {
    removeStreams(1, 0);
  } else {
    removeStreams(0, 1);
  }
}

void resources::removeStreams(int64_t incount, int64_t outcount) {
  // Counts of zero or less are skipped, so a negative count can't raise the counter.
  if (incount > 0) Release(nstreamsIn, incount, "BUG: too many inbound streams released");
  if (outcount > 0) Release(nstreamsOut, outcount, "BUG: too many outbound streams released");
}

base::Result<void> resources::addConn(Direction dir, bool usefd) {
  const int64_t fd = usefd ? 1 : 0;
  return IsInbound(dir) ? addConns(1, 0, fd) : addConns(0, 1, fd);
}

base::Result<void> resources::addConns(int64_t incount, int64_t outcount, int64_t fdcount) {
  if (auto ok = CheckPair("connection", nconnsIn, nconnsOut, incount, outcount,
                          limit->GetConnLimit(Direction::DirInbound),
                          limit->GetConnLimit(Direction::DirOutbound), limit->GetConnTotalLimit());
      !ok) {
    return ok;
  }
  const int64_t fd_limit = limit->GetFDLimit();
  // Tested before the connection counters move, so a refusal needs no rollback. A connection that
  // uses no descriptor is admitted even when the descriptors are used up.
  if (fdcount > 0 && nfd + fdcount > fd_limit) {
    return std::unexpected(StreamOrConnRefusal("file descriptor", nfd, fdcount, fd_limit));
  }
  nconnsIn += incount;
  nconnsOut += outcount;
  nfd += fdcount;
  return {};
}

void resources::removeConn(Direction dir, bool usefd) {
  const int64_t fd = usefd ? 1 : 0;
  if (IsInbound(dir)) {
    removeConns(1, 0, fd);
  } else {
    removeConns(0, 1, fd);
  }
}

void resources::removeConns(int64_t incount, int64_t outcount, int64_t fdcount) {
  if (incount > 0) Release(nconnsIn, incount, "BUG: too many inbound connections released");
  if (outcount > 0) Release(nconnsOut, outcount, "BUG: too many outbound connections released");
  if (fdcount > 0) Release(nfd, fdcount, "BUG: too many file descriptors released");
}

network::ScopeStat resources::stat() const {
  return network::ScopeStat{
      .NumStreamsInbound = static_cast<int>(nstreamsIn),
      .NumStreamsOutbound = static_cast<int>(nstreamsOut),
      .NumConnsInbound = static_cast<int>(nconnsIn),
      .NumConnsOutbound = static_cast<int>(nconnsOut),
      .NumFD = static_cast<int>(nfd),
      .Memory = memory,
  };
}

}  // namespace p2p::resource_manager
