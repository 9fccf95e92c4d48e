// Feeds the header conversion arbitrary field sections through the QPACK decoder, as a peer's
// HEADERS frames could carry them: as a request, a response and trailers. Besides not crashing,
// what is accepted must be consistent with what was parsed.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/http3/header_conversion.h"
#include "quic/http3/qpack.h"
#include "quic/internal/protocol/panic.h"

namespace {

using quic::protocol::Panic;

void checkParsed(const quic::http3::header& hdr) {
  if (hdr.ContentLength < -1) Panic("negative content length");
  const std::string text = hdr.Headers.Get("Content-Length");
  if (hdr.ContentLength == -1) {
    if (!text.empty()) Panic("a content length in the map but none parsed");
    return;
  }
  int64_t back = -1;
  std::from_chars(text.data(), text.data() + text.size(), back);
  if (back != hdr.ContentLength) Panic("content length differs from its header");
  for (const auto& [key, values] : hdr.Headers) {
    if (key != quic::http3::CanonicalHeaderKey(key)) Panic("a header key is not canonical");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quic::http3::Decoder decoder;  // one per connection: it must survive every input
  auto fields = decoder.DecodeFull(base::ByteSpan(data, size));
  if (!fields) return 0;
  for (bool isRequest : {true, false}) {
    if (auto hdr = quic::http3::parseHeaders(*fields, isRequest)) checkParsed(*hdr);
  }
  if (auto req = quic::http3::requestFromHeaders(*fields)) {
    if (req->ProtoMajor != 3 || req->ProtoMinor != 0) Panic("request of another version");
    if (req->Host.empty()) Panic("request without host");
  }
  quic::http3::Response rsp;
  if (quic::http3::updateResponseFromHeaders(rsp, *fields)) {
    if (rsp.Header.Has("Trailer")) Panic("announced trailers left in the header map");
    if (rsp.StatusCode < 0) Panic("negative status code");
  }
  if (auto trailers = quic::http3::parseTrailers(*fields)) {
    for (const auto& [key, values] : *trailers) {
      if (key.starts_with(':')) Panic("pseudo header in trailers");
    }
  }
  return 0;
}
