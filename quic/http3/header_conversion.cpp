/*
 * Turns decoded field lists into requests, responses and trailers, and reports the first broken
 * rule as an error. parseHeaders checks each field and separates pseudo-header fields from regular
 * ones; requestFromHeaders and updateResponseFromHeaders start from its result and add the rules
 * of their own message. Trailers take a separate path that shares the name and value checks but
 * refuses all pseudo-header fields. The functions keep no state between calls.
 */
#include "quic/http3/header_conversion.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace quic::http3 {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Compares lower-case spellings only, which is enough because parseHeaders refuses upper-case
// names before it asks.
bool isConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

bool isLowerCase(std::string_view name) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// A decimal number of at most 63 bits, no sign.
base::Result<int64_t> parseDecimal(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars would accept a leading minus, so signs are refused first. The test for empty text
  // has to come before front(), which needs at least one character.
  if (text.empty() || text.front() == '-' || text.front() == '+') {
    return std::unexpected(
        base::Error(fmt::format("parsing {}: invalid syntax", base::Quote(text))));
  }
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // Tested ahead of the general failure below, which would otherwise report 9223372036854775808 as
  // a syntax error.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(
        base::Error(fmt::format("parsing {}: value out of range", base::Quote(text))));
  }
  // from_chars stops at the first character that is no digit: "12a" gives 12 with ptr at the 'a',
  // and only the comparison with end refuses it.
  if (ec != std::errc() || ptr != end) {
    return std::unexpected(
        base::Error(fmt::format("parsing {}: invalid syntax", base::Quote(text))));
  }
  return v;
}

bool isPseudo(std::string_view name) { return name.starts_with(':'); }

}  // namespace

// Upper-case letters pass here; parseHeaders tests the case separately. A colon is no token
// character, so pseudo-header names fail and have to be handled before this call.
bool validHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHeaderFieldValue(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
    // keeps them allowed.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

base::Result<header> parseHeaders(std::span<const HeaderField> fields, bool isRequest) {
  header hdr;
  bool readFirstRegular = false;
  // Held back until all fields are read, and compared as text: "10" twice is accepted, while "10"
  // and "010" contradict each other.
  std::optional<std::string> contentLength;
  for (const HeaderField& f : fields) {
    if (!isLowerCase(f.Name)) {
      return std::unexpected(
          base::Error(fmt::format("header field is not lower-case: {}", f.Name)));
    }
    if (!validHeaderFieldValue(f.Value)) {
      return std::unexpected(base::Error(
          fmt::format("invalid header field value for {}: {}", f.Name, base::Quote(f.Value))));
    }
    if (isPseudo(f.Name)) {
      if (readFirstRegular) {
        return std::unexpected(base::Error(
            fmt::format("received pseudo header {} after a regular header field", f.Name)));
      }
      std::string* slot = nullptr;
      if (f.Name == ":path") {
        slot = &hdr.Path;
      } else if (f.Name == ":method") {
        slot = &hdr.Method;
      } else if (f.Name == ":authority") {
        slot = &hdr.Authority;
      } else if (f.Name == ":protocol") {
        slot = &hdr.Protocol;
      } else if (f.Name == ":scheme") {
        slot = &hdr.Scheme;
      } else if (f.Name == ":status") {
        slot = &hdr.Status;
      } else {
        return std::unexpected(base::Error(fmt::format("unknown pseudo header: {}", f.Name)));
      }
      // The slot's address tells whether the field was :status, the one pseudo-header field of a
      // response and the one a request may not have.
      const bool isStatus = slot == &hdr.Status;
      if (isRequest && isStatus) {
        return std::unexpected(
            base::Error(fmt::format("invalid request pseudo header: {}", f.Name)));
      }
      if (!isRequest && !isStatus) {
        return std::unexpected(
            base::Error(fmt::format("invalid response pseudo header: {}", f.Name)));
      }
      *slot = f.Value;
      continue;
    }
    if (!validHeaderFieldName(f.Name) || isConnectionSpecific(f.Name)) {
      return std::unexpected(
          base::Error(fmt::format("invalid header field name: {}", base::Quote(f.Name))));
    }
    if (f.Name == "te" && f.Value != "trailers") {
      return std::unexpected(
          base::Error(fmt::format("invalid TE header field value: {}", base::Quote(f.Value))));
    }
    // Set before the content-length branch leaves the loop body, so that a content-length also
    // bars later pseudo-header fields.
    readFirstRegular = true;
    if (f.Name == "content-length") {
      if (!contentLength) {
        contentLength = f.Value;
      } else if (*contentLength != f.Value) {
        return std::unexpected(base::Error(
            fmt::format("contradicting content lengths ({} and {})", *contentLength, f.Value)));
      }
      continue;
    }
    hdr.Headers.Add(f.Name, f.Value);
  }
  // An empty value counts as no length: ContentLength stays -1 and the map gets no entry.
  if (contentLength && !contentLength->empty()) {
    auto n = parseDecimal(*contentLength);
    if (!n) return std::unexpected(base::Errorf("invalid content length: {}", n.error()));
    // The map keeps the text as received, so "007" is stored unchanged while ContentLength becomes
    // 7.
    hdr.Headers.Set("Content-Length", *contentLength);
    hdr.ContentLength = *n;
  }
  return hdr;
}

base::Result<Request> requestFromHeaders(std::span<const HeaderField> fields) {
  auto parsed = parseHeaders(fields, /*isRequest=*/true);
  if (!parsed) return std::unexpected(parsed.error());
  header& hdr = *parsed;
  // Cookies may arrive split over several fields. They are joined into one value, "a=1" and "b=2"
  // becoming "a=1; b=2"; a single cookie field is left as it is.
  if (const auto* cookies = hdr.Headers.Find("Cookie"); cookies != nullptr && cookies->size() > 1) {
    hdr.Headers.Set("Cookie", fmt::format("{}", fmt::join(*cookies, "; ")));
  }

  const bool isConnect = hdr.Method == "CONNECT";
  // A :protocol value is what sets an extended CONNECT apart. It needs a path and a scheme,
  // whereas a plain CONNECT must have no path.
  const bool isExtendedConnect = isConnect && !hdr.Protocol.empty();
  if (isExtendedConnect) {
    if (hdr.Scheme.empty() || hdr.Path.empty() || hdr.Authority.empty()) {
      return std::unexpected(
          base::Error("extended CONNECT: :scheme, :path and :authority must not be empty"));
    }
  } else if (isConnect) {
    if (!hdr.Path.empty() || hdr.Authority.empty()) {
      return std::unexpected(base::Error(":path must be empty and :authority must not be empty"));
    }
  } else if (hdr.Path.empty() || hdr.Authority.empty() || hdr.Method.empty()) {
    return std::unexpected(base::Error(":path, :authority and :method must not be empty"));
  }
  // A CONNECT with :protocol counts as extended, so only other methods can fail here.
  if (!isExtendedConnect && !hdr.Protocol.empty()) {
    return std::unexpected(base::Error(":protocol must be empty"));
  }

  Request req;
  req.Proto = "HTTP/3.0";
  if (isConnect) {
    if (isExtendedConnect) {
      auto u = ParseRequestURI(hdr.Path);
      if (!u) return std::unexpected(u.error());
      req.URL = *std::move(u);
      // Replaces "HTTP/3.0" with the protocol asked for, such as "webtransport".
      req.Proto = hdr.Protocol;
    } else {
      req.URL.Path = hdr.Path;
    }
    // Scheme and host are set after the parsed URL is assigned, which would otherwise overwrite
    // them.
    req.URL.Scheme = hdr.Scheme;
    req.URL.Host = hdr.Authority;
    req.RequestURI = hdr.Authority;
  } else {
    auto u = ParseRequestURI(hdr.Path);
    if (!u) return std::unexpected(u.error());
    req.URL = *std::move(u);
    req.RequestURI = hdr.Path;
  }
  req.Method = hdr.Method;
  req.ProtoMajor = 3;
  req.ProtoMinor = 0;
  req.Header = std::move(hdr.Headers);
  req.ContentLength = hdr.ContentLength;
  req.Host = hdr.Authority;
  return req;
}

// Fills rsp step by step, so rsp is meant for use only on success: with a status of "abc" the
// header fields and length are already in place when the error is returned.
base::Result<void> updateResponseFromHeaders(Response& rsp, std::span<const HeaderField> fields) {
  auto parsed = parseHeaders(fields, /*isRequest=*/false);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->Status.empty()) return std::unexpected(base::Error("missing status field"));
  rsp.Proto = "HTTP/3.0";
  rsp.ProtoMajor = 3;
  rsp.Header = std::move(parsed->Headers);
  // Reads the "Trailer" entry from rsp.Header, so it has to follow the assignment above.
  processTrailers(rsp);
  rsp.ContentLength = parsed->ContentLength;
  auto code = parseDecimal(parsed->Status);
  // parseDecimal allows 63 bits; larger values than an int holds are refused before the cast
  // below. They need an error built here, as the parse itself succeeded.
  if (!code || *code > std::numeric_limits<int>::max()) {
    base::Error cause = code ? base::Error(fmt::format("parsing {}: value out of range",
                                                       base::Quote(parsed->Status)))
                             : code.error();
    return std::unexpected(base::Errorf("invalid status code: {}", cause));
  }
  rsp.StatusCode = static_cast<int>(*code);
  rsp.Status = fmt::format("{} {}", parsed->Status, StatusText(rsp.StatusCode));
  return {};
}

void processTrailers(Response& rsp) {
  const auto* announced = rsp.Header.Find("Trailer");
  if (announced == nullptr) return;
  constexpr std::string_view kTrim = " \t\r\n";
  for (const std::string& value : *announced) {
    std::string_view rest(value);
    for (;;) {
      const size_t comma = rest.find(',');
      // Without a comma, npos as the length takes the whole remainder.
      std::string_view part = rest.substr(0, comma);
      const size_t first = part.find_first_not_of(kTrim);
      // A part of nothing but blanks, or the empty one in "a,,b", announces no name.
      if (first != std::string_view::npos) {
        // For " x-sum " the first kept index is 1 and the last is 5, which gives a length of 5.
        part = part.substr(first, part.find_last_not_of(kTrim) - first + 1);
        rsp.Trailer.Announce(part);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Deleted only after the loop, because `announced` and the views cut from it point into this
  // entry.
  rsp.Header.Del("Trailer");
}

base::Result<http3::Header> parseTrailers(std::span<const HeaderField> fields) {
  http3::Header trailers;
  for (const HeaderField& f : fields) {
    // Tested before the name check, which would refuse the colon too but with a less telling
    // message.
    if (isPseudo(f.Name)) {
      return std::unexpected(
          base::Error(fmt::format("http3: received pseudo header in trailer: {}", f.Name)));
    }
    // Trailers end up beside the headers: the same rules keep a peer's control bytes and
    // malformed names out of them.
    if (!validHeaderFieldName(f.Name)) {
      return std::unexpected(
          base::Error(fmt::format("invalid header field name: {}", base::Quote(f.Name))));
    }
    if (!validHeaderFieldValue(f.Value)) {
      return std::unexpected(base::Error(
          fmt::format("invalid header field value for {}: {}", f.Name, base::Quote(f.Value))));
    }
    // Repeated names keep all their values, in the order they arrived.
    trailers.Add(f.Name, f.Value);
  }
  return trailers;
}

}  // namespace quic::http3
