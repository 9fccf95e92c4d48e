#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "quic/http3/error_codes.h"
#include "quic/quicvarint/io.h"

namespace quic::http3 {

using FrameType = uint64_t;

// DATA and HEADERS: only the header is parsed; the payload stays on the stream for the caller.
struct dataFrame {
  uint64_t Length = 0;
  void Append(base::Bytes& b) const;
};

struct headersFrame {
  uint64_t Length = 0;
  void Append(base::Bytes& b) const;
};

inline constexpr uint64_t kSettingExtendedConnect = 0x08;
inline constexpr uint64_t kSettingDatagram = 0x33;
// Larger SETTINGS payloads are refused before anything is read.
inline constexpr uint64_t kMaxSettingsFrameSize = 8192;

struct settingsFrame {
  bool Datagram = false;
  bool ExtendedConnect = false;
  // Every other identifier with its value; identifiers and values stay below 2^62.
  std::map<uint64_t, uint64_t> Other{};
  // The whole frame; a false flag is not sent at all.
  void Append(base::Bytes& b) const;
};

struct goAwayFrame {
  uint64_t StreamID = 0;
  void Append(base::Bytes& b) const;
};

using frame = std::variant<dataFrame, headersFrame, settingsFrame, goAwayFrame>;

// What the frame parser closes the connection through on a reserved frame type.
class connectionCloser {
 public:
  virtual ~connectionCloser() = default;
  virtual base::Result<void> CloseWithError(ErrCode code, std::string_view reason) = 0;
};

// Asked with a frame type HTTP/3 does not define (above 0xd) before its length is read, and with
// type 0 and the error when the type itself could not be read. True: the handler took the stream
// over and reads the rest itself.
using unknownFrameHandlerFunc =
    std::function<base::Result<bool>(FrameType, std::optional<base::Error>)>;

// "hijacked": the unknown-frame handler took the stream; an identity sentinel.
[[nodiscard]] const base::Error& errHijacked();

// Parses the frames of one stream. Unknown, push and reserved-for-extension frames are skipped
// through a fixed buffer, never held. `r` and `conn` outlive it.
class frameParser {
 public:
  frameParser(quicvarint::Source& r, connectionCloser& conn,
              unknownFrameHandlerFunc unknownFrameHandler = nullptr);
  [[nodiscard]] base::Result<frame> ParseNext();

 private:
  std::unique_ptr<quicvarint::Reader> r_;
  connectionCloser& conn_;
  unknownFrameHandlerFunc unknownFrameHandler_;
};

// A payload of `length` bytes; at most kMaxSettingsFrameSize.
[[nodiscard]] base::Result<settingsFrame> parseSettingsFrame(quicvarint::Source& r,
                                                             uint64_t length);
[[nodiscard]] base::Result<goAwayFrame> parseGoAwayFrame(quicvarint::Reader& r, uint64_t length);

}  // namespace quic::http3
