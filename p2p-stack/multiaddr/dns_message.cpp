#include "p2p-stack/multiaddr/dns_message.h"

#include <arpa/nameser.h>

namespace p2p::multiaddr {
namespace {

// Skips one possibly compressed domain name.
base::Result<void> SkipName(base::ByteReader& r) {
  while (true) {
    auto len = r.ReadUint8();
    if (!len) return std::unexpected(std::move(len).error());
    if (*len == 0) return {};
    if ((*len & 0xc0) == 0xc0) return r.Skip(1);  // a pointer ends the name
    if ((*len & 0xc0) != 0) return std::unexpected(base::Error("unknown DNS label type"));
    if (auto skipped = r.Skip(*len); !skipped) return skipped;
  }
}

}  // namespace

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

}  // namespace p2p::multiaddr
