#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quic/interface.h"
#include "quic/stream_interfaces.h"

// The HTTP records HTTP/3 fills and reads: requests, responses, their header maps and URLs,
// and the hooks a client may ask to be told through.
namespace quic::http3 {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper-case,
// all others lower-case.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// A multi-valued header map keyed by canonical names; values keep their order.
class Header {
 public:
  using Values = std::vector<std::string>;

  void Add(std::string_view name, std::string value);
  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "" when there is none.
  [[nodiscard]] std::string Get(std::string_view name) const;
  // All values, or nullptr when the name is absent (an empty list is still present).
  [[nodiscard]] const Values* Find(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // A key with no value, as announced trailers are first recorded.
  void Announce(std::string_view name) { map_.try_emplace(CanonicalHeaderKey(name)); }

  [[nodiscard]] size_t size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }
  [[nodiscard]] auto begin() const { return map_.begin(); }
  [[nodiscard]] auto end() const { return map_.end(); }
  bool operator==(const Header&) const = default;

 private:
  std::map<std::string, Values> map_;
};

// A URL as a request carries it. Path keeps its escapes as received.
struct URL {
  std::string Scheme;
  std::string Opaque;  // the part after "scheme:" of a URL with no "//"
  std::string Host;    // host or host:port
  std::string Path;
  std::string RawQuery;     // without the '?'
  bool ForceQuery = false;  // a '?' with nothing after it

  // What a request line carries: the opaque part or the path ("/" when empty), then the query.
  [[nodiscard]] std::string RequestURI() const;
};

// Parses what a request's target may be: "*", the origin form ("/a?b"), the absolute form
// ("https://host/a") or the authority form ("host:443"). No fragment is allowed.
[[nodiscard]] base::Result<URL> ParseRequestURI(std::string_view raw);

// "OK" for 200; "" for a code with no standard reason phrase.
[[nodiscard]] std::string_view StatusText(int code);

// A message body as its reader sees it. Read returns the bytes with the error the body ended
// with, if any: base::kEOF at its regular end.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  [[nodiscard]] virtual IOResult Read(std::span<uint8_t> p) = 0;
  virtual base::Result<void> Close() = 0;
};

// Hooks a client may set to follow its requests; each is optional. They run on the thread of
// the request and must not block.
struct ClientTrace {
  std::function<void(std::string_view name, const std::vector<std::string>& value)>
      WroteHeaderField;
  std::function<void()> WroteHeaders;
  std::function<void(const std::optional<base::Error>& err)> WroteRequest;
  std::function<void()> GotFirstResponseByte;
  std::function<base::Result<void>(int code, const Header& header)> Got1xxResponse;
  std::function<void()> Got100Continue;
};

// The trace a request's context carries.
inline const base::ContextKey<std::shared_ptr<const ClientTrace>> kClientTraceKey{
    "http3-client-trace"};
[[nodiscard]] base::Context WithClientTrace(const base::Context& parent,
                                            std::shared_ptr<const ClientTrace> trace);
// The trace `ctx` carries, or nullptr.
[[nodiscard]] std::shared_ptr<const ClientTrace> ContextClientTrace(const base::Context& ctx);

struct Request {
  std::string Method;
  http3::URL URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http3::Header Header;
  std::shared_ptr<ReadCloser> Body;  // none: a request without body
  int64_t ContentLength = 0;         // -1: unknown
  std::string Host;                  // overrides URL.Host when set
  std::string RequestURI;            // the target as received (server side)
  std::string RemoteAddr;
  std::optional<ConnectionState> TLS;
  base::Context Context = base::Background();
};

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto;
  int ProtoMajor = 0;
  http3::Header Header;
  http3::Header Trailer;
  int64_t ContentLength = -1;  // -1: unknown
  std::shared_ptr<ReadCloser> Body;
  bool Uncompressed = false;  // transparently decompressed
  std::optional<ConnectionState> TLS;
  std::shared_ptr<const http3::Request> Request;  // the request this answers
};

}  // namespace quic::http3
