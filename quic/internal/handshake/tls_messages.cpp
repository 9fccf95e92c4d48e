/*
 * Reads single fields out of raw TLS 1.3 handshake messages and keeps no state between calls. Body
 * checks the header and hands over a reader on the body, Vector8 and Vector16 take length-prefixed
 * pieces from it, and FindExtension searches an extension list. A field can be reached only by
 * reading those before it, so the parsers go in wire order. CompleteMessageLength tells a caller
 * that gathers bytes when a whole message is there for the others.
 */
#include "quic/internal/handshake/tls_messages.h"

namespace quic::handshake {
namespace {

constexpr uint8_t kClientHello = 1;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint16_t kALPNExtension = 16;
constexpr uint16_t kPreSharedKeyExtension = 41;
constexpr uint16_t kEarlyDataExtension = 42;

// The body of a message of `type`, or nothing.
std::optional<base::ByteReader> Body(base::ByteSpan message, uint8_t type) {
  base::ByteReader r(message);
  auto t = r.ReadUint8();
  auto len = r.ReadUint24();
  if (!t || !len || *t != type) return std::nullopt;
  auto body = r.ReadBytes(*len);
  if (!body) return std::nullopt;
  return base::ByteReader(*body);
}

// The reader may have moved past the length byte when this fails, so callers give up instead of
// reading on.
std::optional<base::ByteSpan> Vector8(base::ByteReader& r) {
  auto len = r.ReadUint8();
  if (!len) return std::nullopt;
  auto b = r.ReadBytes(*len);
  if (!b) return std::nullopt;
  return *b;
}

std::optional<base::ByteSpan> Vector16(base::ByteReader& r) {
  auto len = r.ReadUint16();
  if (!len) return std::nullopt;
  auto b = r.ReadBytes(*len);
  if (!b) return std::nullopt;
  return *b;
}

// The data of extension `id` in an extension list.
std::optional<base::ByteSpan> FindExtension(base::ByteSpan extensions, uint16_t id) {
  base::ByteReader exts(extensions);
  // The first match ends the search, so a later duplicate is not seen. A broken entry before the
  // match hides it.
  while (exts.Remaining() > 0) {
    auto type = exts.ReadUint16();
    auto data = Vector16(exts);
    if (!type || !data) return std::nullopt;
    if (*type == id) return *data;
  }
  return std::nullopt;
}

// Extension `id` of a ClientHello.
std::optional<base::ByteSpan> ClientHelloExtension(base::ByteSpan message, uint16_t id) {
  auto r = Body(message, kClientHello);
  // Version, random, session ID, cipher suites, compression methods.
  if (!r || !r->ReadUint16() || !r->ReadBytes(32) || !Vector8(*r) || !Vector16(*r) ||
      !Vector8(*r)) {
    return std::nullopt;
  }
  auto extensions = Vector16(*r);
  if (!extensions) return std::nullopt;
  return FindExtension(*extensions, id);
}

std::string Text(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string ClientHelloServerName(base::ByteSpan message) {
  constexpr uint8_t kHostName = 0;
  auto data = ClientHelloExtension(message, kServerNameExtension);
  if (!data) return {};
  base::ByteReader outer(*data);
  auto list = Vector16(outer);
  if (!list) return {};
  base::ByteReader names(*list);
  // A list of 14 bytes with one host name is 1 type byte, 2 length bytes and 11 bytes of name.
  // Entries of other types are skipped by the same layout.
  while (names.Remaining() > 0) {
    auto type = names.ReadUint8();
    auto name = Vector16(names);
    if (!type || !name) return {};
    if (*type == kHostName) return Text(*name);
  }
  return {};
}

std::vector<std::string> ClientHelloALPN(base::ByteSpan message) {
  auto data = ClientHelloExtension(message, kALPNExtension);
  if (!data) return {};
  base::ByteReader outer(*data);
  auto list = Vector16(outer);
  if (!list) return {};
  std::vector<std::string> protos;
  base::ByteReader entries(*list);
  while (entries.Remaining() > 0) {
    auto proto = Vector8(entries);
    // One broken entry discards the names gathered before it, so a caller gets the whole list or
    // nothing.
    if (!proto) return {};
    protos.push_back(Text(*proto));
  }
  return protos;
}

bool AllowsEarlyData(base::ByteSpan message) {
  if (message.empty()) return false;
  // Passing the message's own type makes the type check succeed, which leaves Body to check the
  // length; the branches below judge the type.
  auto r = Body(message, message[0]);
  if (!r) return false;
  if (message[0] == kNewSessionTicket) {
    // A ticket message has four fields before its extensions; an EncryptedExtensions body begins
    // with them.
    if (!r->ReadUint32() || !r->ReadUint32() || !Vector8(*r) || !Vector16(*r)) return false;
  } else if (message[0] != kEncryptedExtensions) {
    return false;
  }
  auto extensions = Vector16(*r);
  return extensions && FindExtension(*extensions, kEarlyDataExtension).has_value();
}

std::optional<base::Bytes> NewSessionTicketIdentity(base::ByteSpan message) {
  auto r = Body(message, kNewSessionTicket);
  if (!r || !r->ReadUint32() || !r->ReadUint32() || !Vector8(*r)) return std::nullopt;
  auto ticket = Vector16(*r);
  if (!ticket || ticket->empty()) return std::nullopt;
  return base::Bytes(ticket->begin(), ticket->end());
}

std::optional<base::Bytes> ClientHelloFirstPSKIdentity(base::ByteSpan message) {
  auto psk_data = ClientHelloExtension(message, kPreSharedKeyExtension);
  if (!psk_data) return std::nullopt;
  base::ByteReader psk(*psk_data);
  auto identities = Vector16(psk);
  if (!identities) return std::nullopt;
  base::ByteReader ids(*identities);
  auto identity = Vector16(ids);
  if (!identity || identity->empty()) return std::nullopt;
  return base::Bytes(identity->begin(), identity->end());
}

std::optional<size_t> CompleteMessageLength(base::ByteSpan data) {
  if (data.size() < 4) return std::nullopt;
  // The header is 1 type byte and a 24-bit big-endian length: bytes 1, 0, 1, 2 announce 256 + 2 =
  // 258, and the result is 262 once that many bytes are there. Bytes beyond it are allowed.
  const size_t len = (size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3];
  if (data.size() < 4 + len) return std::nullopt;
  return 4 + len;
}

}  // namespace quic::handshake
