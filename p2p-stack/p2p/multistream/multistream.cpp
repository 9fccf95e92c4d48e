#include "p2p-stack/p2p/multistream/multistream.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/full_io.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::multistream {

const base::Error& ErrNotSupported = *new base::Error("protocols not supported");
const base::Error& ErrMessageTooLarge = *new base::Error("message too large");

namespace {

base::Result<void> WriteAll(network::RawConn& conn, base::ByteSpan data) {
  if (auto n = conn.Write(data); !n) return std::unexpected(n.error());
  return {};
}

base::Result<void> ExpectHeader(network::RawConn& conn) {
  auto header = ReadMessage(conn);
  if (!header) return std::unexpected(header.error());
  if (*header != kProtocolID) {
    return std::unexpected(base::Error(fmt::format("unexpected multistream header {:?}", *header)));
  }
  return {};
}

}  // namespace

base::Bytes EncodeMessage(std::string_view text) {
  base::Bytes out;
  multiformats::AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

base::Result<std::string> ReadMessage(network::RawConn& conn) {
  auto len = multiformats::ReadUvarintFrom(conn, kMaxMessageSize, ErrMessageTooLarge);
  if (!len) return std::unexpected(len.error());
  if (*len == 0) return std::unexpected(base::Error("empty multistream message"));
  std::string text(*len, '\0');
  auto bytes = std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (auto r = base::ReadFull(conn, bytes); !r) return std::unexpected(r.error());
  if (text.back() != '\n') {
    return std::unexpected(base::Error("multistream message does not end with a newline"));
  }
  text.pop_back();
  return text;
}

base::Result<protocol::ID> SelectOneOf(std::span<const protocol::ID> protocols,
                                       network::RawConn& conn) {
  if (protocols.empty()) return std::unexpected(base::Error("no protocols to propose"));
  base::Bytes out = EncodeMessage(kProtocolID);
  base::Bytes first = EncodeMessage(protocols.front());
  out.insert(out.end(), first.begin(), first.end());
  if (auto w = WriteAll(conn, out); !w) return std::unexpected(w.error());
  if (auto h = ExpectHeader(conn); !h) return std::unexpected(h.error());
  for (size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      if (auto w = WriteAll(conn, EncodeMessage(protocols[i])); !w) {
        return std::unexpected(w.error());
      }
    }
    auto answer = ReadMessage(conn);
    if (!answer) return std::unexpected(answer.error());
    if (*answer == protocols[i]) return protocols[i];
    if (*answer != kNotAvailable) {
      return std::unexpected(base::Error(
          fmt::format("unexpected answer {:?} to proposal {:?}", *answer, protocols[i])));
    }
  }
  return std::unexpected(base::Errorf("{}: {}", ErrNotSupported, fmt::join(protocols, ", ")));
}

base::Result<protocol::ID> Muxer::Negotiate(network::RawConn& conn) const {
  if (auto w = WriteAll(conn, EncodeMessage(kProtocolID)); !w) return std::unexpected(w.error());
  if (auto h = ExpectHeader(conn); !h) return std::unexpected(h.error());
  while (true) {
    auto proposal = ReadMessage(conn);
    if (!proposal) return std::unexpected(proposal.error());
    if (std::ranges::find(protocols_, *proposal) != protocols_.end()) {
      if (auto w = WriteAll(conn, EncodeMessage(*proposal)); !w) {
        return std::unexpected(w.error());
      }
      return *proposal;
    }
    if (auto w = WriteAll(conn, EncodeMessage(kNotAvailable)); !w) {
      return std::unexpected(w.error());
    }
  }
}

}  // namespace p2p::multistream
