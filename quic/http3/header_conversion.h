#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "quic/http3/http_message.h"
#include "quic/http3/qpack.h"

// Decoded field sections as requests, responses and trailers, by the field rules of HTTP/3:
// lower-case names, pseudo-header fields first and only the known ones, no connection-specific
// fields, one consistent content length.
namespace quic::http3 {

// A field section taken apart; a pseudo-header field absent from it is empty.
struct header {
  std::string Path;
  std::string Method;
  std::string Authority;
  std::string Scheme;
  std::string Status;
  std::string Protocol;
  int64_t ContentLength = -1;  // -1: none
  http3::Header Headers;
};

// A token of field names: one or more tchar.
[[nodiscard]] bool validHeaderFieldName(std::string_view name);
// Visible bytes, spaces and tabs, and every byte from 0x80 up.
[[nodiscard]] bool validHeaderFieldValue(std::string_view value);

[[nodiscard]] base::Result<header> parseHeaders(std::span<const HeaderField> fields,
                                                bool isRequest);
// The server's view of a request section.
[[nodiscard]] base::Result<Request> requestFromHeaders(std::span<const HeaderField> fields);
// The client's view of a response section.
[[nodiscard]] base::Result<void> updateResponseFromHeaders(Response& rsp,
                                                           std::span<const HeaderField> fields);
// Moves the names announced in "Trailer" into the response's trailer map, with no value yet.
void processTrailers(Response& rsp);
[[nodiscard]] base::Result<http3::Header> parseTrailers(std::span<const HeaderField> fields);

}  // namespace quic::http3
