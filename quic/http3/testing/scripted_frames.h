#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quic/http3/http_message.h"
#include "quic/http3/qpack.h"
#include "quic/quicvarint/io.h"
#include "quic/stream_interfaces.h"

// What a scripted HTTP/3 peer writes and reads on a raw QUIC stream.
namespace quic::http3::testing {

using Fields = std::vector<HeaderField>;

// A whole HEADERS frame carrying `fields`.
[[nodiscard]] base::Bytes headersFrameOf(const Fields& fields);
// A whole DATA frame carrying `payload`.
[[nodiscard]] base::Bytes dataFrameOf(std::string_view payload);

// A request of `method` for `url` under the watchdog's context.
[[nodiscard]] Request requestFor(std::string method, std::string_view url);

// The fields of the HEADERS frame that must come first on `str`.
[[nodiscard]] base::Result<Fields> readHeaderFields(ReceiveStream& str);

// The payload of the DATA frames up to the end, with the error it ended with (nullopt: a clean
// end); HEADERS frames are skipped.
struct readBody {
  std::string bytes;
  std::optional<base::Error> err;
  size_t largestFrame = 0;  // payload bytes
};
[[nodiscard]] readBody readDataFrames(quicvarint::Source& r);
[[nodiscard]] readBody readDataFrames(ReceiveStream& str);

// The peer's writes on `str` end with a stop-sending carrying `code`, within the watchdog.
void expectStopSending(SendStream& str, uint64_t code);

}  // namespace quic::http3::testing
