/*
 * Resolves host names through the system's C library. Address lookups go through getaddrinfo and
 * come back as raw address bytes; TXT lookups go through the res_n functions, and ParseTxtAnswer
 * splits the reply into strings. The lookup object has no fields, so a shared instance carries
 * nothing from one call to the next. Both methods test the context before and after the blocking
 * call, because that call does not receive it and cannot be stopped by it.
 */
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "p2p-stack/multiaddr/dns_message.h"
#include "p2p-stack/multiaddr/dns_resolver.h"

namespace p2p::multiaddr {
namespace {

class SystemLookup final : public DnsLookup {
 public:
  base::Result<std::vector<base::Bytes>> LookupIPAddr(const base::Context& ctx,
                                                      std::string_view host) override {
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    const std::string name(host);
    if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
      return std::unexpected(base::Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
    }
    // Ownership is taken before the context is tested again, so that early return frees the list
    // too.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    std::vector<base::Bytes> out;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      base::Bytes ip;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        ip.assign(p, p + 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        ip.assign(p, p + 16);
      } else {
        continue;
      }
      // Keeps the first copy of an address and the library's order. The 4-byte and 16-byte forms
      // differ in length, so they never compare equal.
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    return out;
  }

  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   std::string_view name) override {
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    // A resolver state per call keeps lookups on different threads apart.
    struct __res_state state {};
    if (::res_ninit(&state) != 0)
      return std::unexpected(base::Error("resolver initialisation failed"));
    // DNS over TCP gives the message length in 16 bits, so 65535 bytes hold the longest answer.
    std::vector<uint8_t> answer(65535);
    const std::string query(name);
    const int n = ::res_nquery(&state, query.c_str(), ns_c_in, ns_t_txt, answer.data(),
                               static_cast<int>(answer.size()));
    // The error code is copied out before the state is closed, and closing comes before the
    // returns below so that none of them leaks it.
    const int herr = state.res_h_errno;
    ::res_nclose(&state);
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    if (n < 0) {
      // NO_DATA means the name exists but has no TXT records, which is an empty list and not a
      // failure.
      if (herr == NO_DATA) return std::vector<std::string>{};
      return std::unexpected(base::Error(fmt::format("lookup {}: {}", name, ::hstrerror(herr))));
    }
    auto records = ParseTxtAnswer(base::ByteSpan(answer.data(), static_cast<size_t>(n)));
    if (!records) {
      return std::unexpected(
          base::Wrap(std::move(records).error(), fmt::format("lookup {}: malformed answer", name)));
    }
    return records;
  }
};

}  // namespace

std::shared_ptr<DnsLookup> SystemDnsLookup() { return std::make_shared<SystemLookup>(); }

}  // namespace p2p::multiaddr
