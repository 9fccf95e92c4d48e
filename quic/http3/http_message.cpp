/*
 * Turns header names into one canonical spelling, parses request targets into URLs and renders
 * them back, names status codes, and carries a client's trace in a context. Every Header method
 * that takes a name passes it through CanonicalHeaderKey before touching the map, which is what
 * makes lookups blind to case. ParseRequestURI screens all bytes first, then tries each form of
 * target in turn, and RequestURI rebuilds the request line's part from the fields it filled. The
 * free functions share no state, and Header has no lock of its own.
 */
#include "quic/http3/http_message.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quic::http3 {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A scheme must begin with a letter; digits, '+', '-' and '.' count only after it. So "h3" passes
// and "3h" fails at its first character.
bool isSchemeChar(char c, bool first) {
  if (isAsciiLetter(c)) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The input is quoted, so a control byte shows up escaped in the message instead of raw.
base::Error invalidURI(std::string_view raw, std::string_view why) {
  return base::Error(fmt::format("parse {}: {}", base::Quote(raw), why));
}

// Splits "path?query" into the URL.
void setPathAndQuery(URL& u, std::string_view rest) {
  // Only the first '?' splits: "/a?b?c" gives Path "/a" and RawQuery "b?c". Without one, q is npos
  // and substr takes the whole text as the path.
  const size_t q = rest.find('?');
  u.Path = std::string(rest.substr(0, q));
  if (q == std::string_view::npos) return;
  u.RawQuery = std::string(rest.substr(q + 1));
  // Keeps "/a?" distinct from "/a": both have an empty RawQuery, and RequestURI needs this flag to
  // write the '?' again.
  u.ForceQuery = u.RawQuery.empty();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Any character but a hyphen ends the upper-case position, digits included: "x-3D" becomes
    // "X-3d".
    upper = c == '-';
  }
  return key;
}

// operator[] creates the list on first use, so this works for a new name and for one that was only
// announced.
void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)] = Values{std::move(value)};
}

void Header::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

// An absent name, an announced one and an empty first value all give ""; Has or Find tells absence
// apart.
std::string Header::Get(std::string_view name) const {
  const Values* values = Find(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

// The pointer leads into the map itself. Adding other names leaves it valid, but Del of this name
// ends its life and Set changes the list behind it.
const Header::Values* Header::Find(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

std::string URL::RequestURI() const {
  std::string uri = Opaque;
  if (uri.empty()) {
    uri = Path.empty() ? "/" : Path;
  } else if (uri.starts_with("//")) {
    uri = Scheme + ":" + uri;
  }
  if (ForceQuery || !RawQuery.empty()) uri += "?" + RawQuery;
  return uri;
}

base::Result<URL> ParseRequestURI(std::string_view raw) {
  for (char c : raw) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control check below;
    // as unsigned they pass it.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f)
      return std::unexpected(invalidURI(raw, "invalid control character in URL"));
    if (c == ' ' || c == '#') return std::unexpected(invalidURI(raw, "invalid URI for request"));
  }
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  // Tested before any search for a scheme, so a colon inside a path, as in "/a:b", is never taken
  // for one.
  if (raw.starts_with('/')) {
    setPathAndQuery(u, raw);
    return u;
  }
  size_t colon = raw.find(':');
  // A colon at position 0 leaves no scheme name, so ":443" is refused. The loop below clears the
  // flag at the first character that does not fit.
  bool scheme = colon != std::string_view::npos && colon > 0;
  for (size_t i = 0; scheme && i < colon; ++i) scheme = isSchemeChar(raw[i], i == 0);
  if (!scheme) return std::unexpected(invalidURI(raw, "invalid URI for request"));
  std::string_view rest = raw.substr(colon + 1);
  if (rest.starts_with("//")) {
    u.Scheme = std::string(raw.substr(0, colon));
    for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(2);
    const size_t slash = rest.find_first_of("/?");
    u.Host = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) setPathAndQuery(u, rest.substr(slash));
    return u;
  }
  // "host:443": a port after the colon makes it the authority form of CONNECT.
  if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) {
    // The host keeps its port, while Scheme and Path stay empty.
    u.Host = std::string(raw);
    return u;
  }
  return std::unexpected(invalidURI(raw, "invalid URI for request"));
}

// The views refer to string literals, so they stay valid for the whole run of the program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

base::Context WithClientTrace(const base::Context& parent,
                              std::shared_ptr<const ClientTrace> trace) {
  return base::WithValue(parent, kClientTraceKey, std::move(trace));
}

// Returns a shared_ptr of its own, so the trace stays alive for the caller even after the context
// is gone.
std::shared_ptr<const ClientTrace> ContextClientTrace(const base::Context& ctx) {
  const auto* trace = ctx.Value(kClientTraceKey);
  return trace != nullptr ? *trace : nullptr;
}

}  // namespace quic::http3
