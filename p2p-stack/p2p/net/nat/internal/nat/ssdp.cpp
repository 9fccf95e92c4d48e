/*
 * Sends one multicast M-SEARCH from a fresh non-blocking UDP socket, then gathers the replies
 * until a deadline fixed at the start. WaitFd does the waiting and reports cancellation, so recv
 * runs only once the socket is reported readable. Each datagram goes through ParseSSDPAnswer, and
 * the search keeps those that name a location it has not seen yet.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/ssdp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/endpoint.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "p2p-stack/p2p/net/nat/internal/nat/wait_fd.h"

namespace p2p::internal::nat {
namespace {

constexpr const char* kGroup = "239.255.255.250";
constexpr uint16_t kPort = 1900;
// Routers one hop away answer; the search goes no further.
constexpr int kTTL = 2;
// Larger answers are cut, as no gateway sends them.
constexpr size_t kMaxAnswer = 1536;

// The four-iterator std::equal compares lengths too, so a mere prefix such as "loc" does not match
// "location".
bool NameIs(std::string_view name, std::string_view want) {
  return std::equal(name.begin(), name.end(), want.begin(), want.end(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at '\n', so a CRLF line still ends in '\r'; it is stripped here, at the back
  // only.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<SSDPAnswer> ParseSSDPAnswer(std::string_view message) {
  SSDPAnswer answer;
  while (!message.empty()) {
    const size_t end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    // Only the first colon splits, so a URL value keeps its own colons. The status line "HTTP/1.1
    // 200 OK" has none and is skipped.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    // A repeated header overwrites the earlier value, so the last one wins.
    if (NameIs(name, "location")) answer.location = value;
    if (NameIs(name, "st")) answer.st = value;
  }
  if (answer.location.empty()) return std::nullopt;
  return answer;
}

base::Result<std::vector<SSDPAnswer>> SSDPSearch(const base::Context& ctx, std::string_view target,
                                                 base::Duration wait) {
  const base::Time until = base::RealClock().Now() + wait;
  // Reads errno at the moment it is called, so it must directly follow the failing call.
  auto failed = [&](std::string_view what) {
    return std::unexpected(
        base::Wrap(base::Errno(errno), fmt::format("SSDP search for {}: {}", target, what)));
  };
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket");
  const int ttl = kTTL;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    return failed("setsockopt");
  }
  // Devices answer within MX seconds, so they answer while we still listen.
  const auto mx =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  // MX is the wait rounded down to whole seconds: 3500 ms sends 3.
  const std::string request = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: {}\r\n\r\n",
      kGroup, kPort, target, mx);
  const base::Endpoint group = *base::Endpoint::FromIP(kGroup, kPort);
  if (::sendto(fd.get(), request.data(), request.size(), 0, group.SockAddr(), group.SockLen()) <
      0) {
    return failed("sendto");
  }
  std::vector<SSDPAnswer> out;
  for (;;) {
    auto ready = WaitFd(ctx, fd.get(), POLLIN, until);
    if (!ready) return std::unexpected(std::move(ready).error());
    // Running out of time is the normal end, and an empty list is a success.
    if (!*ready) return out;
    std::array<char, kMaxAnswer> buf;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      // Readiness may be stale by the time recv runs; going back to WaitFd keeps the same
      // deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return failed("recv");
    }
    auto answer = ParseSSDPAnswer(std::string_view(buf.data(), static_cast<size_t>(n)));
    // A full list does not end the search: further answers are drained and dropped until the time
    // is up.
    if (!answer || out.size() == kMaxSSDPAnswers) continue;
    // Only the location is compared, so a device answering twice with different ST values keeps
    // the first one.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const SSDPAnswer& a) {
      return a.location == answer->location;
    });
    if (!seen) out.push_back(std::move(*answer));
  }
}

}  // namespace p2p::internal::nat
