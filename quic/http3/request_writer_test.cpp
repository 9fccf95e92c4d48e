// The request writer's HEADERS frames, decoded back field by field.
#include "quic/http3/request_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quic/http3/testing/byte_source.h"
#include "quic/quicvarint/varint.h"

namespace quic::http3 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A send stream that keeps each write apart.
class recordingSendStream final : public SendStream {
 public:
  // The writer calls nothing but Write on its stream; the other overrides exist to satisfy the
  // interface.
  void CancelWrite(wire::StreamErrorCode) override {}
  base::Result<void> Close() override { return {}; }
  base::Context Context() const override { return base::Background(); }
  base::Result<void> SetWriteDeadline(std::optional<base::Time>) override { return {}; }
  protocol::StreamID StreamID() const override { return protocol::StreamID{0}; }
  IOResult Write(base::ByteSpan p) override {
    // The bytes are copied because p points into WriteRequestHeader's local frame, which is gone
    // by the time a test looks at it.
    writes.emplace_back(p.begin(), p.end());
    return IOResult{.n = p.size(), .err = std::nullopt};
  }
  // Holds one entry per Write call, so its size shows whether a frame was split.
  std::vector<base::Bytes> writes;
};

// A body that is never read here: its presence is what counts.
class unreadBody final : public ReadCloser {
 public:
  // The writer only tests whether req.Body is set, so reporting the end at once is enough.
  IOResult Read(std::span<uint8_t>) override { return IOResult{.n = 0, .err = base::kEOF}; }
  base::Result<void> Close() override { return {}; }
};

// The fields of one HEADERS frame, which must fill `frame` exactly.
Fields decodeFrame(const base::Bytes& frame) {
  base::ByteSpan rest(frame);
  auto type = quicvarint::Parse(rest);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void; the
  // explicit return below does the stopping.
  EXPECT_TRUE(type && type->first == 0x1) << "not a HEADERS frame";
  if (!type) return {};
  rest = rest.subspan(type->second);
  auto length = quicvarint::Parse(rest);
  // In each parsed pair, first is the value and second the number of bytes it took. With 42 bytes
  // left and a one-byte length, the value must be 41.
  EXPECT_TRUE(length && length->first == rest.size() - length->second) << "frame length";
  if (!length) return {};
  // A new decoder for each frame carries no state over from earlier sections.
  Decoder decoder;
  auto fields = decoder.DecodeFull(rest.subspan(length->second));
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(fields) << fields.error();
  Fields out;
  for (const HeaderField& f : fields ? *fields : std::vector<HeaderField>{}) {
    out.emplace_back(f.Name, f.Value);
  }
  return out;
}

// A request for `method` to a URL of these parts.
Request makeRequest(std::string method, std::string scheme, std::string host, std::string path,
                    std::string opaque = "") {
  // The URL parts are set directly, without parsing, so a case can use a relative path such as "x"
  // or an opaque part.
  Request req;
  req.Method = std::move(method);
  req.URL.Scheme = std::move(scheme);
  req.URL.Host = std::move(host);
  req.URL.Path = std::move(path);
  req.URL.Opaque = std::move(opaque);
  return req;
}

// A URL that does not parse fails the test but still yields a request, with an empty URL.
Request get(std::string_view url) {
  auto u = ParseRequestURI(url);
  EXPECT_TRUE(u) << u.error();
  Request req;
  req.Method = "GET";
  if (u) req.URL = *u;
  return req;
}

// What one request puts on its stream: one write, or an error and nothing at all.
base::Result<Fields> written(requestWriter& writer, const Request& req, bool gzip = false) {
  // The stream is new for each call while the writer belongs to the caller, so a test can send
  // several requests through one writer and count the writes of each.
  recordingSendStream str;
  auto ok = writer.WriteRequestHeader(str, req, gzip);
  if (!ok) {
    EXPECT_TRUE(str.writes.empty()) << "a failed request wrote something";
    return std::unexpected(ok.error());
  }
  EXPECT_EQ(str.writes.size(), 1u) << "the frame must be one write";
  return str.writes.empty() ? Fields{} : decodeFrame(str.writes.front());
}

// Sends one request with every optional part the writer handles for an ordinary method, and checks
// that the decoded frame and the trace agree on fields and order.
TEST(RequestWriterTest, FieldOrderAndHiddenHeaders) {
  Request req = get("https://a.example/x?y=1");
  req.Method = "POST";
  req.Body = std::make_shared<unreadBody>();
  req.ContentLength = 5;
  // The names are in mixed case, so they are dropped only if lowercased before the comparison. The
  // "1" given for Content-Length must also lose to the 5 set on the request itself.
  for (const char* hidden : {"Host", "Connection", "Keep-Alive", "Proxy-Connection",
                             "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    req.Header.Add(hidden, "1");
  }
  // Two values under one name must come out as two fields in the order added, whereas of the two
  // User-Agent values only the first may appear.
  req.Header.Add("X-A", "1");
  req.Header.Add("X-A", "2");
  req.Header.Add("User-Agent", "first");
  req.Header.Add("User-Agent", "second");

  Fields traced;
  int wroteHeaders = 0;
  auto trace = std::make_shared<ClientTrace>();
  trace->WroteHeaderField = [&](std::string_view name, const std::vector<std::string>& value) {
    // The writer reports one value per call, even for a repeated name; x-a therefore arrives as
    // two calls.
    ASSERT_EQ(value.size(), 1u);
    traced.emplace_back(name, value.front());
  };
  trace->WroteHeaders = [&] {
    // Nine is the size of want below: four pseudo-headers, user-agent, two x-a fields,
    // content-length and accept-encoding. The two must change together.
    EXPECT_EQ(traced.size(), 9u) << "wrote-headers before the last field";
    ++wroteHeaders;
  };
  req.Context = WithClientTrace(base::Background(), trace);

  requestWriter writer;
  auto fields = written(writer, req, /*gzip=*/true);
  ASSERT_TRUE(fields) << fields.error();
  // user-agent precedes x-a although it was added later: the order is that of iterating the header
  // map, not of insertion. The fields the writer derives itself come after the map's.
  const Fields want = {
      {":authority", "a.example"},
      {":method", "POST"},
      {":path", "/x?y=1"},
      {":scheme", "https"},
      {"user-agent", "first"},
      {"x-a", "1"},
      {"x-a", "2"},
      {"content-length", "5"},
      {"accept-encoding", "gzip"},
  };
  EXPECT_EQ(*fields, want);
  EXPECT_EQ(traced, want);
  EXPECT_EQ(wroteHeaders, 1);
}

// Runs a table of requests that differ in body, length, user agent and host, comparing the
// authority and whatever follows the four pseudo-headers.
TEST(RequestWriterTest, ContentLengthUserAgentAndHost) {
  struct Case {
    const char* name;
    std::string method;
    bool body;
    int64_t contentLength;
    // Three states matter: nullopt adds no header and gets the default, an empty list is a header
    // without values, and a list holding "" is a header with an empty value. The last two suppress
    // the default.
    std::optional<std::vector<std::string>> userAgent;
    std::string host;
    Fields tail;  // the fields after :scheme
  };
  const std::string ua = "velmora HTTP/3";
  const Case cases[] = {
      {"POST without body",
       "POST",
       false,
       0,
       std::nullopt,
       "",
       {{"content-length", "0"}, {"user-agent", ua}}},
      {"PUT without body",
       "PUT",
       false,
       0,
       std::nullopt,
       "",
       {{"content-length", "0"}, {"user-agent", ua}}},
      {"GET without body", "GET", false, 0, std::nullopt, "", {{"user-agent", ua}}},
      {"POST of unknown length", "POST", true, -1, std::nullopt, "", {{"user-agent", ua}}},
      {"POST with a body of length 0", "POST", true, 0, std::nullopt, "", {{"user-agent", ua}}},
      {"empty User-Agent", "GET", false, 0, std::vector<std::string>{""}, "", {}},
      {"User-Agent with no value", "GET", false, 0, std::vector<std::string>{}, "", {}},
      {"non-ASCII host", "GET", false, 0, std::nullopt, "bücher.example", {{"user-agent", ua}}},
      {"non-ASCII host with a port",
       "GET",
       false,
       0,
       std::nullopt,
       "bücher.example:8443",
       {{"user-agent", ua}}},
  };
  // One writer serves all cases, so fields left over from one would show up in the next.
  requestWriter writer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get("https://a.example/");
    req.Method = c.method;
    if (c.body) req.Body = std::make_shared<unreadBody>();
    req.ContentLength = c.contentLength;
    if (c.userAgent) {
      // Puts the name in the map even when the list is empty, where the Add loop below does
      // nothing.
      req.Header.Announce("User-Agent");
      for (const std::string& v : *c.userAgent) req.Header.Add("User-Agent", v);
    }
    // An empty Host makes the writer fall back to the URL's host, a.example.
    req.Host = c.host;
    auto fields = written(writer, req);
    ASSERT_TRUE(fields) << fields.error();
    // Guards the begin() + 4 below, which skips :authority, :method, :path and :scheme.
    ASSERT_GE(fields->size(), 4u);
    if (c.host.empty()) {
      EXPECT_EQ(fields->front().second, "a.example");
    } else {
      // 8443 is the only port in the table, so a new case with another port needs this line
      // changed.
      const std::string port = c.host.find(':') != std::string::npos ? ":8443" : "";
      EXPECT_EQ(fields->front().second, "xn--bcher-kva.example" + port);
    }
    EXPECT_EQ(Fields(fields->begin() + 4, fields->end()), c.tail);
  }
}

// Covers which pseudo-headers each kind of CONNECT carries, and how an absolute form is cut down
// to a path.
TEST(RequestWriterTest, ConnectAndPaths) {
  requestWriter writer;
  // A plain CONNECT names just a host and port, so scheme and path are empty and neither :scheme
  // nor :path may be sent.
  Request connect = makeRequest("CONNECT", "", "a.example:443", "");
  auto plain = written(writer, connect);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (Fields{{":authority", "a.example:443"},
                            {":method", "CONNECT"},
                            {"user-agent", "velmora HTTP/3"}}));

  Request extended = get("https://a.example/wt");
  extended.Method = "CONNECT";
  // A Proto other than "HTTP/1.1" makes this an extended CONNECT, which brings :path and :scheme
  // back and adds :protocol after them.
  extended.Proto = "webtransport";
  auto ext = written(writer, extended);
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_EQ(Fields(ext->begin(), ext->begin() + 5), (Fields{{":authority", "a.example"},
                                                            {":method", "CONNECT"},
                                                            {":path", "/wt"},
                                                            {":scheme", "https"},
                                                            {":protocol", "webtransport"}}));

  // An opaque form naming the scheme and host gives the path after them.
  Request opaque = makeRequest("GET", "https", "a.example", "", "//a.example/p");
  auto stripped = written(writer, opaque);
  ASSERT_TRUE(stripped) << stripped.error();
  // Index 2 is :path, after :authority and :method.
  EXPECT_EQ((*stripped)[2], (std::pair<std::string, std::string>{":path", "/p"}));
}

// Gives one writer a series of bad requests, each followed by a good one, to show that a refusal
// neither writes to the stream nor disturbs the next request.
TEST(RequestWriterTest, RefusalsWriteNothingAndLeaveTheWriterUsable) {
  struct Case {
    const char* name;
    Request req;
    const char* error;
  };
  Request badName = get("https://a.example/");
  // The expected error quotes "A b" because the message shows the name as the header map stores
  // it, not as it was passed in.
  badName.Header.Add("a b", "1");
  Request badValue = get("https://a.example/");
  badValue.Header.Add("X-A", "a\nb");
  Request badHost = get("https://a.example/");
  // The space is ASCII, so asciiHost returns it unchanged and validHostHeader is what refuses it.
  badHost.Host = "a b";
  const Case cases[] = {
      {"header name", badName, "invalid HTTP header name \"A b\""},
      {"header value", badValue, "invalid HTTP header value \"a\\nb\" for header \"X-A\""},
      {"host", badHost, "http3: invalid Host header"},
      {"opaque path", makeRequest("GET", "https", "a", "", "x"),
       "invalid request :path \"x\" from URL.Opaque = \"x\""},
      {"relative path", makeRequest("GET", "https", "a", "x"), "invalid request :path \"x\""},
  };
  requestWriter writer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = written(writer, c.req);
    ASSERT_FALSE(fields.has_value());
    EXPECT_EQ(fields.error().Message(), c.error);
    // Nothing of the refused request is left in the shared writer.
    auto next = written(writer, get("https://b.example/n"));
    ASSERT_TRUE(next) << next.error();
    // Five fields are the four pseudo-headers and the default user agent; a larger count would
    // mean something was left behind.
    EXPECT_EQ(next->size(), 5u);
    EXPECT_EQ(next->front().second, "b.example");
  }
}

// Has 16 tasks send 20 requests each through one writer, 320 in all, and checks that no section
// contains another request's fields.
TEST(RequestWriterTest, SharedWriterBuildsEachSectionFromOneRequest) {
  constexpr int kRequests = 16;
  constexpr int kRounds = 20;
  requestWriter writer;
  // Sized up front so that each task appends only to its own element; the outer vector is never
  // resized while tasks run, and no lock is needed.
  std::vector<std::vector<Fields>> sections(kRequests);
  {
    // The inner block destroys the tasks before the checks below read sections, which rely on all
    // rounds being finished by then.
    std::vector<std::unique_ptr<base::Task>> tasks;
    for (int i = 0; i < kRequests; ++i) {
      // i is captured by value because the loop goes on changing it; the writer and sections are
      // shared by reference.
      tasks.push_back(std::make_unique<base::Task>([&, i](const base::Context&) {
        for (int round = 0; round < kRounds; ++round) {
          Request req = get(fmt::format("https://h{}.example/{}", i, round));
          req.Header.Add("X-Request", std::to_string(i));
          recordingSendStream str;
          // Even-numbered requests ask for gzip, so sections with different field lists compete
          // for the encoder. A failed ASSERT leaves only this task, and the size check below then
          // catches the missing rounds.
          ASSERT_TRUE(writer.WriteRequestHeader(str, req, i % 2 == 0));
          ASSERT_EQ(str.writes.size(), 1u);
          sections[i].push_back(decodeFrame(str.writes.front()));
        }
      }));
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(sections[i].size(), static_cast<size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      // Host, path and x-request all derive from i and round, so a field from another request
      // cannot match unnoticed.
      Fields want = {{":authority", fmt::format("h{}.example", i)},
                     {":method", "GET"},
                     {":path", fmt::format("/{}", round)},
                     {":scheme", "https"},
                     {"x-request", std::to_string(i)}};
      // accept-encoding goes before the default user agent, the order in which encodeHeaders emits
      // them.
      if (i % 2 == 0) want.emplace_back("accept-encoding", "gzip");
      want.emplace_back("user-agent", "velmora HTTP/3");
      EXPECT_EQ(sections[i][round], want) << "request " << i << " round " << round;
    }
  }
}

TEST(RequestWriterTest, AsciiHost) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The IPv6 case is pure ASCII, so it comes back through the early return with its port
  // untouched.
  const Case cases[] = {
      {"a.example", "a.example"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"faß.de", "xn--fa-hia.de"},  // non-transitional: ß stays a letter of its own
      {"[::1]:443", "[::1]:443"},
  };
  for (const Case& c : cases) {
    auto got = asciiHost(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.out);
  }
  // The byte 0xFF never occurs in valid UTF-8, so the conversion has to report an error instead of
  // a name.
  EXPECT_FALSE(asciiHost("a\xff.example"));
}

}  // namespace
}  // namespace quic::http3
