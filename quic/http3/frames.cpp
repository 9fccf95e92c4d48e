/*
 * Writes and reads HTTP/3 frames, each a type and a length as QUIC variable-length integers
 * followed by a payload. The Append methods encode; ParseNext loops over the stream until it has a
 * frame to return or an error, sending SETTINGS and GOAWAY payloads to their own parsers. A
 * handler may claim the stream on an unknown type, which ParseNext reports as errHijacked.
 */
#include "quic/http3/frames.h"

#include <vector>

#include <fmt/format.h>

#include "quic/http3/stream_io.h"
#include "quic/quicvarint/varint.h"

namespace quic::http3 {
namespace {

constexpr FrameType kFrameData = 0x0;
constexpr FrameType kFrameHeaders = 0x1;
constexpr FrameType kFrameSettings = 0x4;
constexpr FrameType kFrameGoAway = 0x7;
// The last frame type HTTP/3 itself defines (MAX_PUSH_ID); above it the unknown-frame handler
// may claim the stream.
constexpr FrameType kLastKnownFrame = 0xd;

// These values all lie below kLastKnownFrame, so the unknown-frame handler is not offered them.
bool isReservedFrameType(FrameType t) { return t == 0x2 || t == 0x6 || t == 0x8 || t == 0x9; }

}  // namespace

const base::Error& errHijacked() {
  // The object is never destroyed, so the reference stays valid even while other statics are torn
  // down at exit.
  static const base::Error& err = *new base::Error("hijacked");
  return err;
}

void dataFrame::Append(base::Bytes& b) const {
  quicvarint::Append(b, kFrameData);
  quicvarint::Append(b, Length);
}

void headersFrame::Append(base::Bytes& b) const {
  quicvarint::Append(b, kFrameHeaders);
  quicvarint::Append(b, Length);
}

void settingsFrame::Append(base::Bytes& b) const {
  quicvarint::Append(b, kFrameSettings);
  // The length goes out ahead of the pairs, so their encoded sizes are summed first. It must match
  // the bytes written below exactly, or the receiver loses the frame boundary.
  uint64_t length = 0;
  for (const auto& [id, value] : Other) length += quicvarint::Len(id) + quicvarint::Len(value);
  // Two bytes: the identifier (0x33 or 0x08) and the value 1 are each below 64 and encode in one
  // byte.
  if (Datagram) length += 2;
  if (ExtendedConnect) length += 2;
  quicvarint::Append(b, length);
  if (Datagram) {
    quicvarint::Append(b, kSettingDatagram);
    quicvarint::Append(b, 1);
  }
  if (ExtendedConnect) {
    quicvarint::Append(b, kSettingExtendedConnect);
    quicvarint::Append(b, 1);
  }
  // Other must not repeat a flag that is set above: parseSettingsFrame refuses the second
  // occurrence as a duplicate.
  for (const auto& [id, value] : Other) {
    quicvarint::Append(b, id);
    quicvarint::Append(b, value);
  }
}

void goAwayFrame::Append(base::Bytes& b) const {
  quicvarint::Append(b, kFrameGoAway);
  // The payload is the identifier alone, so its encoded size is the length: 2 for 1000, 1 for 8.
  quicvarint::Append(b, static_cast<uint64_t>(quicvarint::Len(StreamID)));
  quicvarint::Append(b, StreamID);
}

frameParser::frameParser(quicvarint::Source& r, connectionCloser& conn,
                         unknownFrameHandlerFunc unknownFrameHandler)
    : r_(quicvarint::NewReader(r)),
      conn_(conn),
      unknownFrameHandler_(std::move(unknownFrameHandler)) {}

base::Result<frame> frameParser::ParseNext() {
  for (;;) {
    auto type = quicvarint::Read(*r_);
    if (!type) {
      // The handler's own error replaces the read error; if it answers false, the read error is
      // returned.
      if (unknownFrameHandler_) {
        auto hijacked = unknownFrameHandler_(0, type.error());
        if (!hijacked) return std::unexpected(hijacked.error());
        if (*hijacked) return std::unexpected(errHijacked());
      }
      return std::unexpected(type.error());
    }
    // A handler that answers false must leave the stream untouched, because the next bytes are
    // read as this frame's length.
    if (*type > kLastKnownFrame && unknownFrameHandler_) {
      auto hijacked = unknownFrameHandler_(*type, std::nullopt);
      if (!hijacked) return std::unexpected(hijacked.error());
      if (*hijacked) return std::unexpected(errHijacked());
    }
    auto length = quicvarint::Read(*r_);
    if (!length) return std::unexpected(length.error());
    switch (*type) {
      // The caller must consume Length payload bytes of a DATA or HEADERS frame before calling
      // ParseNext again; otherwise payload bytes are read as a frame type.
      case kFrameData:
        return dataFrame{.Length = *length};
      case kFrameHeaders:
        return headersFrame{.Length = *length};
      case kFrameSettings: {
        auto settings = parseSettingsFrame(*r_, *length);
        if (!settings) return std::unexpected(settings.error());
        return *std::move(settings);
      }
      case kFrameGoAway: {
        auto goaway = parseGoAwayFrame(*r_, *length);
        if (!goaway) return std::unexpected(goaway.error());
        return *goaway;
      }
      default:
        break;
    }
    // This comes after the length read, so a reserved type cut off before its length yields the
    // read error and closes nothing. The result of closing is dropped and the caller gets the
    // error below.
    if (isReservedFrameType(*type)) {
      (void)conn_.CloseWithError(ErrCode::kFrameUnexpected, "");
      return std::unexpected(base::Error(fmt::format("http3: reserved frame type: {}", *type)));
    }
    // Skipping exactly the declared length puts the next pass at the following frame's type.
    if (auto skipped = discard(*r_, *length); !skipped) return std::unexpected(skipped.error());
  }
}

base::Result<settingsFrame> parseSettingsFrame(quicvarint::Source& r, uint64_t length) {
  // The length comes from the peer and sizes the vector below, so it is bounded before the
  // allocation.
  if (length > kMaxSettingsFrameSize) {
    return std::unexpected(
        base::Error(fmt::format("unexpected size for SETTINGS frame: {}", length)));
  }
  std::vector<uint8_t> payload(static_cast<size_t>(length));
  if (auto read = readFull(r, payload); !read) return std::unexpected(read.error());

  settingsFrame frame;
  // Tracked apart from the fields because a received 0 leaves the field false: 0x33=0 then 0x33=1
  // would otherwise pass as a first occurrence.
  bool seen_datagram = false;
  bool seen_extended_connect = false;
  base::ByteSpan rest(payload);
  while (!rest.empty()) {
    auto id = quicvarint::Parse(rest);
    if (!id) return std::unexpected(id.error());
    rest = rest.subspan(id->second);
    auto value = quicvarint::Parse(rest);
    if (!value) return std::unexpected(value.error());
    rest = rest.subspan(value->second);
    const uint64_t key = id->first;
    const uint64_t val = value->first;

    auto flag = [&](bool& seen, bool& field, std::string_view name) -> base::Result<void> {
      // Repetition is tested before the value, so 0x33=1 followed by 0x33=2 reports a duplicate.
      if (seen) return std::unexpected(base::Error(fmt::format("duplicate setting: {}", key)));
      seen = true;
      if (val > 1) {
        return std::unexpected(base::Error(fmt::format("invalid value for {}: {}", name, val)));
      }
      field = val == 1;
      return {};
    };
    base::Result<void> ok;
    switch (key) {
      case kSettingExtendedConnect:
        ok = flag(seen_extended_connect, frame.ExtendedConnect, "SETTINGS_ENABLE_CONNECT_PROTOCOL");
        break;
      case kSettingDatagram:
        ok = flag(seen_datagram, frame.Datagram, "SETTINGS_H3_DATAGRAM");
        break;
      default:
        // emplace leaves an existing entry alone and returns false, which reveals the repeated
        // identifier.
        if (!frame.Other.emplace(key, val).second) {
          ok = std::unexpected(base::Error(fmt::format("duplicate setting: {}", key)));
        }
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return frame;
}

base::Result<goAwayFrame> parseGoAwayFrame(quicvarint::Reader& r, uint64_t length) {
  // The declared length does not limit the read; it is compared afterwards with the bytes the
  // integer took. A length of 3 with the one-byte identifier 08 is refused.
  countingReader counted(r);
  auto id = quicvarint::Read(counted);
  if (!id) return std::unexpected(id.error());
  if (counted.count() != length) {
    return std::unexpected(base::Error("GOAWAY frame: inconsistent length"));
  }
  return goAwayFrame{.StreamID = *id};
}

}  // namespace quic::http3
