#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "p2p-stack/multiaddr/dns_resolver.h"

namespace p2p::multiaddr {
namespace {

// Skips one possibly compressed domain name.
base::Result<void> SkipName(base::ByteReader& r) {
  while (true) {
    auto len = r.ReadUint8();
    if (!len) return std::unexpected(std::move(len).error());
    if (*len == 0) return {};
    if ((*len & 0xc0) == 0xc0) return r.Skip(1);  // a pointer ends the name
    if (auto skipped = r.Skip(*len); !skipped) return skipped;
  }
}

// The TXT records in a DNS answer message.
base::Result<std::vector<std::string>> ParseTxtAnswer(base::ByteSpan message) {
  base::ByteReader r(message);
  auto header = r.ReadBytes(12);
  if (!header) return std::unexpected(std::move(header).error());
  const uint16_t questions = base::LoadUint16(header->subspan(4));
  const uint16_t answers = base::LoadUint16(header->subspan(6));
  for (uint16_t i = 0; i < questions; ++i) {
    if (auto ok = SkipName(r); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = r.Skip(4); !ok) return std::unexpected(std::move(ok).error());
  }
  std::vector<std::string> records;
  for (uint16_t i = 0; i < answers; ++i) {
    if (auto ok = SkipName(r); !ok) return std::unexpected(std::move(ok).error());
    auto fixed = r.ReadBytes(10);  // type, class, ttl, data length
    if (!fixed) return std::unexpected(std::move(fixed).error());
    auto data = r.ReadBytes(base::LoadUint16(fixed->subspan(8)));
    if (!data) return std::unexpected(std::move(data).error());
    if (base::LoadUint16(*fixed) != ns_t_txt) continue;  // e.g. a CNAME on the way
    std::string record;
    base::ByteReader strings(*data);
    while (strings.Remaining() > 0) {
      auto len = strings.ReadUint8();
      auto text = strings.ReadBytes(*len);
      if (!text) return std::unexpected(std::move(text).error());
      record.append(text->begin(), text->end());
    }
    records.push_back(std::move(record));
  }
  return records;
}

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
    std::vector<uint8_t> answer(65535);
    const std::string query(name);
    const int n = ::res_nquery(&state, query.c_str(), ns_c_in, ns_t_txt, answer.data(),
                               static_cast<int>(answer.size()));
    const int herr = state.res_h_errno;
    ::res_nclose(&state);
    if (ctx.IsDone()) return std::unexpected(ctx.Cause());
    if (n < 0) {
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
