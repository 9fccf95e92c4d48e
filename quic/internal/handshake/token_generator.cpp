/*
 * Turns a client address, an issue time and, for Retry, two connection IDs into a sealed token,
 * and turns such a token back into a Token. Both issuing methods go through NewTokenFor, which
 * writes five DER fields that DecodeToken reads back in the same order, so the two must change
 * together. The address travels in the form encodeRemoteAddr gives it; ValidateRemoteAddr later
 * encodes the address it is given and compares the bytes.
 */
#include "quic/internal/handshake/token_generator.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/der.h"
#include "base/text.h"

namespace quic::handshake {
namespace {

// The leading tag byte keeps the two forms apart: the text written for an endpoint without an
// address cannot equal the encoding of real IP bytes.
constexpr uint8_t kAddrUDP = 0x00;
constexpr uint8_t kAddrOther = 0x01;

}  // namespace

base::Bytes encodeRemoteAddr(const base::Endpoint& addr) {
  base::Bytes out;
  if (addr.IsValid()) {
    out.push_back(kAddrUDP);
    const std::span<const uint8_t> ip = addr.IPBytes();
    out.insert(out.end(), ip.begin(), ip.end());
    return out;
  }
  out.push_back(kAddrOther);
  const std::string text = fmt::format("family {}", addr.Family());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Both branches of encodeRemoteAddr write at least the tag byte, so a default-constructed Token,
// whose stored form is empty, matches no address.
bool Token::ValidateRemoteAddr(const base::Endpoint& addr) const {
  return encodeRemoteAddr(addr) == encodedRemoteAddr_;
}

base::Bytes TokenGenerator::NewRetryToken(const base::Endpoint& raddr,
                                          const protocol::ConnectionID& orig_dest_conn_id,
                                          const protocol::ConnectionID& retry_src_conn_id) const {
  return NewTokenFor(true, raddr, orig_dest_conn_id, retry_src_conn_id);
}

base::Bytes TokenGenerator::NewToken(const base::Endpoint& raddr) const {
  // The empty IDs are still written as zero-length octet strings, so both kinds of token carry the
  // same five fields.
  return NewTokenFor(false, raddr, {}, {});
}

base::Bytes TokenGenerator::NewTokenFor(bool is_retry, const base::Endpoint& raddr,
                                        const protocol::ConnectionID& orig_dest_conn_id,
                                        const protocol::ConnectionID& retry_src_conn_id) const {
  const int64_t now_ns =
      std::chrono::duration_cast<base::Duration>(clock_.WallNow().time_since_epoch()).count();
  base::Bytes fields;
  base::AppendDerBoolean(fields, is_retry);
  base::AppendDerOctetString(fields, encodeRemoteAddr(raddr));
  base::AppendDerInteger(fields, now_ns);
  base::AppendDerOctetString(fields, orig_dest_conn_id.Span());
  base::AppendDerOctetString(fields, retry_src_conn_id.Span());
  base::Bytes plaintext;
  base::AppendDerSequence(plaintext, fields);
  return tokenProtector_.NewToken(plaintext);
}

base::Result<std::optional<Token>> TokenGenerator::DecodeToken(base::ByteSpan encrypted) const {
  if (encrypted.empty()) return std::optional<Token>();
  // Authentication comes first, so the DER reader below works on plaintext that was sealed under
  // this key.
  auto plaintext = tokenProtector_.DecodeToken(encrypted);
  if (!plaintext) return std::unexpected(plaintext.error());

  base::DerReader outer(*plaintext);
  auto seq = outer.ReadSequence();
  if (!seq) return std::unexpected(seq.error());
  auto is_retry = seq->ReadBoolean();
  if (!is_retry) return std::unexpected(is_retry.error());
  auto remote_addr = seq->ReadOctetString();
  if (!remote_addr) return std::unexpected(remote_addr.error());
  auto sent_ns = seq->ReadInteger();
  if (!sent_ns) return std::unexpected(sent_ns.error());
  auto odcid = seq->ReadOctetString();
  if (!odcid) return std::unexpected(odcid.error());
  auto rscid = seq->ReadOctetString();
  if (!rscid) return std::unexpected(rscid.error());
  // Elements after the five inside the SEQUENCE are ignored, so that a later format may append
  // fields without making older servers refuse its tokens.
  if (outer.Remaining() > 0) {
    return std::unexpected(
        base::Error(fmt::format("rest when unpacking token: {}", outer.Remaining())));
  }

  Token token;
  token.IsRetryToken = *is_retry;
  token.SentTime = base::WallTime(
      std::chrono::duration_cast<base::WallTime::duration>(base::nanoseconds(*sent_ns)));
  token.encodedRemoteAddr_.assign(remote_addr->begin(), remote_addr->end());
  // A regular token leaves both IDs at their defaults whatever its octet strings hold, and the
  // length limit is not applied to it.
  if (token.IsRetryToken) {
    // Only a holder of the key could have sealed longer IDs; still refuse them rather than
    // trust that every such holder checks its lengths.
    if (odcid->size() > protocol::kMaxConnIDLen || rscid->size() > protocol::kMaxConnIDLen) {
      return std::unexpected(base::Error("invalid conn id length"));
    }
    token.OriginalDestConnectionID = protocol::ParseConnectionID(*odcid);
    token.RetrySrcConnectionID = protocol::ParseConnectionID(*rscid);
  }
  return token;
}

}  // namespace quic::handshake
