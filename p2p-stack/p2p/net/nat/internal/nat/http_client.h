#pragma once

// The one HTTP/1.1 client of gateway discovery: device descriptions and SOAP actions. Whoever
// answers SSDP on the LAN picks the URLs, so every exchange is capped in size and bounded in
// time, and only IP-literal http:// URLs are spoken to.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/endpoint.h"
#include "base/result.h"
#include "base/time.h"

namespace p2p::internal::nat {

// The largest description and SOAP answer bodies read.
inline constexpr size_t kMaxDescriptionBody = 64 * 1024;
inline constexpr size_t kMaxSOAPBody = 16 * 1024;

// An "http://" URL whose host is an IP literal (IPv6 in brackets); the port defaults to 80.
struct HTTPURL {
  base::Endpoint endpoint;
  std::string host_header;  // as written in the URL
  std::string target;       // path and query, "/" at least
};
[[nodiscard]] base::Result<HTTPURL> ParseHTTPURL(std::string_view url);

// `ref` resolved against the URL of the document it came from: absolute http:// URLs as they
// are, "/path" on the document's host, anything else relative to the document's folder.
[[nodiscard]] base::Result<HTTPURL> ResolveURL(const HTTPURL& base, std::string_view ref);

struct HTTPAnswer {
  int status = 0;
  std::string body;
};

// One exchange on a connection of its own, from dial to the last body byte before `deadline`
// (real monotonic time) and before `ctx` is done (then its cause); a body above `max_body` bytes
// fails once the cap is reached, without reading on. Any status is an answer.
[[nodiscard]] base::Result<HTTPAnswer> HTTPGet(const base::Context& ctx, const HTTPURL& url,
                                               size_t max_body, base::Time deadline);
// A SOAP POST: text/xml body and the SOAPAction header.
[[nodiscard]] base::Result<HTTPAnswer> HTTPPostSOAP(const base::Context& ctx, const HTTPURL& url,
                                                    std::string_view soap_action, std::string body,
                                                    size_t max_body, base::Time deadline);

}  // namespace p2p::internal::nat
