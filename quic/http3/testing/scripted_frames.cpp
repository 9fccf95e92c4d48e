/*
 * Builds HTTP/3 frames as raw bytes for a test to write on a QUIC stream, and turns what arrives
 * on one back into header fields or body bytes. The builders encode the payload first, because the
 * frame header in front of it carries its length. The readers share one source between the frame
 * parser and the payload reads: ParseNext leaves a HEADERS or DATA payload unread, so exactly
 * Length bytes must be consumed before the next call. Read failures come back as values, while the
 * builders report theirs through gtest expectations.
 */
#include "quic/http3/testing/scripted_frames.h"

#include <algorithm>
#include <variant>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "quic/http3/frames.h"
#include "quic/http3/stream_io.h"
#include "quic/http3/testing/quic_pair.h"
#include "quic/stream_errors.h"

namespace quic::http3::testing {
namespace {

// Lets a frameParser run without a connection to close: a close request is accepted and dropped,
// and the readers learn of a failure from ParseNext's result.
class nullCloser final : public connectionCloser {
 public:
  base::Result<void> CloseWithError(ErrCode, std::string_view) override { return {}; }
};

}  // namespace

base::Bytes headersFrameOf(const Fields& fields) {
  Encoder encoder;
  for (const HeaderField& f : fields) encoder.WriteField(f);
  base::Bytes section;
  EXPECT_TRUE(encoder.Close(section));
  base::Bytes frame;
  headersFrame{.Length = section.size()}.Append(frame);
  frame.insert(frame.end(), section.begin(), section.end());
  return frame;
}

base::Bytes dataFrameOf(std::string_view payload) {
  base::Bytes frame;
  dataFrame{.Length = payload.size()}.Append(frame);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Request requestFor(std::string method, std::string_view url) {
  auto u = ParseRequestURI(url);
  EXPECT_TRUE(u) << u.error();
  Request req;
  req.Method = std::move(method);
  // The expectation above is non-fatal, so a URL that does not parse fails the test but still
  // yields a request, with URL left at its default.
  if (u) req.URL = *u;
  req.Context = WatchdogContext();
  return req;
}

base::Result<Fields> readHeaderFields(ReceiveStream& str) {
  streamSource source(str);
  nullCloser closer;
  frameParser parser(source, closer);
  auto f = parser.ParseNext();
  if (!f) return std::unexpected(f.error());
  const auto* hf = std::get_if<headersFrame>(&*f);
  if (hf == nullptr) return std::unexpected(base::Error("first frame is not HEADERS"));
  std::vector<uint8_t> section(hf->Length);
  if (auto read = readFull(source, section); !read) return std::unexpected(read.error());
  Decoder decoder;
  return decoder.DecodeFull(section);
}

readBody readDataFrames(ReceiveStream& str) {
  streamSource source(str);
  return readDataFrames(source);
}

readBody readDataFrames(quicvarint::Source& source) {
  readBody got;
  nullCloser closer;
  frameParser parser(source, closer);
  std::vector<uint8_t> buf;
  for (;;) {
    auto f = parser.ParseNext();
    if (!f) {
      // EOF from ParseNext is the normal end and leaves err unset. After any other error, the
      // bytes gathered so far are still returned with it.
      if (!f.error().Is(base::kEOF)) got.err = f.error();
      return got;
    }
    if (const auto* hf = std::get_if<headersFrame>(&*f)) {
      // Skipping the payload puts the source at the next frame header; otherwise field bytes would
      // be parsed as a frame.
      if (auto skipped = discard(source, hf->Length); !skipped) {
        got.err = skipped.error();
        return got;
      }
      continue;
    }
    const auto* df = std::get_if<dataFrame>(&*f);
    if (df == nullptr) {
      got.err = base::Error("a frame other than DATA");
      return got;
    }
    // Taken from the frame header before the payload is read, so a DATA frame cut short still
    // counts here.
    got.largestFrame = std::max<size_t>(got.largestFrame, df->Length);
    buf.resize(df->Length);
    if (auto read = readFull(source, buf); !read) {
      got.err = read.error();
      return got;
    }
    got.bytes.append(buf.begin(), buf.end());
  }
}

void expectStopSending(SendStream& str, uint64_t code) {
  const base::Bytes more(100, 'x');
  // The stop-sending shows up as an error from Write, so the poll keeps writing; success or an
  // error with another code just means another try until kWatchdog runs out.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        IOResult put = str.Write(more);
        const auto* stop = put.err ? put.err->As<StreamError>() : nullptr;
        return stop != nullptr && stop->ErrorCode == code;
      },
      kWatchdog))
      << "no stop-sending";
}

}  // namespace quic::http3::testing
