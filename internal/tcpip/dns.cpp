/*
 * Builds DNS queries for IPv4 addresses and reads the replies. BuildQuery checks the host name
 * while encoding it; ParseAnswer walks the reply in wire order, since each record's position
 * depends on the length of those before it.
 */
#include "internal/tcpip/dns.h"

#include <fmt/format.h>

namespace zerla::tcpip {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;
constexpr uint8_t kRcodeNameError = 3;

// Skips a possibly compressed name; false when it runs past the message.
bool SkipName(base::ByteReader& r) {
  // The bound ends the walk on overlong names; a legal name of 255 bytes has at most 127 labels
  // and the closing zero.
  for (int labels = 0; labels < 128; ++labels) {
    auto len = r.ReadUint8();
    if (!len) return false;
    if (*len == 0) return true;
    // A pointer takes two bytes, the first of which is already read. It is not followed, as only
    // the position after the name matters.
    if ((*len & 0xc0) == 0xc0) return r.Skip(1).has_value();  // a pointer ends the name
    if ((*len & 0xc0) != 0 || !r.Skip(*len)) return false;
  }
  return false;
}

}  // namespace

base::Result<base::Bytes> BuildQuery(uint16_t id, const std::string& name) {
  base::Bytes q;
  base::AppendUint16(q, id);
  base::AppendUint16(q, 0x0100);  // recursion desired
  base::AppendUint16(q, 1);
  base::AppendUint16(q, 0);
  base::AppendUint16(q, 0);
  base::AppendUint16(q, 0);
  size_t start = 0;
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty() || n.size() > 253) {
    return std::unexpected(base::Error(fmt::format("invalid host name \"{}\"", name)));
  }
  // "example.com" gives lengths 7 and 3, then start is 12, past the size of 11. The "<=" lets an
  // empty last label, as in "a..", reach the length check and be refused.
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string_view::npos) dot = n.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) {
      return std::unexpected(base::Error(fmt::format("invalid host name \"{}\"", name)));
    }
    base::AppendUint8(q, static_cast<uint8_t>(len));
    base::AppendBytes(q, base::AsSpan(n.substr(start, len)));
    start = dot + 1;
  }
  base::AppendUint8(q, 0);
  base::AppendUint16(q, kTypeA);
  base::AppendUint16(q, kClassIn);
  return q;
}

// nullopt means the message is no usable reply to this query, so the caller keeps waiting; an
// error inside the optional is a final answer.
std::optional<base::Result<Ipv4>> ParseAnswer(base::ByteSpan message, uint16_t id) {
  base::ByteReader r(message);
  auto got_id = r.ReadUint16();
  auto flags = r.ReadUint16();
  auto qd = r.ReadUint16();
  auto an = r.ReadUint16();
  if (!got_id || !flags || !qd || !an || !r.Skip(4)) return std::nullopt;
  if (*got_id != id || (*flags & 0x8000) == 0) return std::nullopt;
  uint8_t rcode = *flags & 0x0f;
  if (rcode == kRcodeNameError) return std::unexpected(base::Error("no such host"));
  if (rcode != 0) {
    return std::unexpected(base::Error(fmt::format("name server failure (code {})", rcode)));
  }
  for (uint16_t i = 0; i < *qd; ++i) {
    if (!SkipName(r) || !r.Skip(4)) return std::nullopt;
  }
  for (uint16_t i = 0; i < *an; ++i) {
    if (!SkipName(r)) return std::nullopt;
    auto type = r.ReadUint16();
    auto cls = r.ReadUint16();
    if (!type || !cls || !r.Skip(4)) return std::nullopt;
    auto rdlen = r.ReadUint16();
    if (!rdlen) return std::nullopt;
    auto data = r.ReadBytes(*rdlen);
    if (!data) return std::nullopt;
    // Other records, such as the CNAMEs before an address, are passed over; the first IPv4 address
    // is returned.
    if (*type == kTypeA && *cls == kClassIn && data->size() == 4) return base::LoadUint32(*data);
  }
  return std::unexpected(base::Error("no such host"));
}

}  // namespace zerla::tcpip
