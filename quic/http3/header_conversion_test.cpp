// Field sections, made by the QPACK encoder and decoded again as a peer's would be, turned into
// requests, responses and trailers.
#include "quic/http3/header_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quic::http3 {
namespace {

using Fields = std::vector<HeaderField>;

// The section as the peer's decoder delivers it.
Fields roundTrip(const Fields& fields) {
  // A new encoder and decoder for each call, so no compression state passes from one case to the
  // next. Names and values that break the field rules get through both, which leaves the refusal
  // to the conversion under test.
  Encoder encoder;
  for (const HeaderField& f : fields) encoder.WriteField(f);
  base::Bytes section;
  EXPECT_TRUE(encoder.Close(section));
  Decoder decoder;
  auto decoded = decoder.DecodeFull(section);
  EXPECT_TRUE(decoded) << decoded.error();
  // EXPECT does not stop the test, so a failed decode hands back an empty list instead of reading
  // a result that is not there.
  return decoded ? *decoded : Fields{};
}

// Each case breaks one rule of parseHeaders. Most responses begin with a valid :status, so that
// the field after it is what gets refused.
TEST(HeaderConversionTest, ParseHeadersRefusals) {
  struct Case {
    const char* name;
    Fields fields;
    bool isRequest;
    const char* error;
  };
  // The order of checks shows in the messages: "Content-Length" is refused for its case before its
  // value is looked at. In the last case the number is one above the largest int64_t, so it has
  // digits only and still fails.
  const Case cases[] = {
      {"upper-case content-length after the status",
       {{":status", "200"}, {"Content-Length", "5"}},
       false,
       "header field is not lower-case: Content-Length"},
      {"control byte in a value",
       {{":status", "200"}, {"x-a", "a\x01"}},
       false,
       "invalid header field value for x-a: \"a\\x01\""},
      {"pseudo header after a regular one",
       {{"x-a", "1"}, {":status", "200"}},
       false,
       "received pseudo header :status after a regular header field"},
      {"unknown pseudo header", {{":foo", "1"}}, true, "unknown pseudo header: :foo"},
      {"status in a request", {{":status", "200"}}, true, "invalid request pseudo header: :status"},
      {"path in a response", {{":path", "/"}}, false, "invalid response pseudo header: :path"},
      {"connection-specific name",
       {{":status", "200"}, {"connection", "close"}},
       false,
       "invalid header field name: \"connection\""},
      {"name with a space",
       {{":status", "200"}, {"a b", "1"}},
       false,
       "invalid header field name: \"a b\""},
      {"TE other than trailers",
       {{":status", "200"}, {"te", "gzip"}},
       false,
       "invalid TE header field value: \"gzip\""},
      {"contradicting lengths",
       {{":status", "200"}, {"content-length", "10"}, {"content-length", "11"}},
       false,
       "contradicting content lengths (10 and 11)"},
      {"signed length",
       {{":status", "200"}, {"content-length", "+5"}},
       false,
       "invalid content length: "},
      {"length above 63 bits",
       {{":status", "200"}, {"content-length", "9223372036854775808"}},
       false,
       "invalid content length: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseHeaders(roundTrip(c.fields), c.isRequest);
    ASSERT_FALSE(got.has_value());
    // Only the beginning is compared, since the two cases on malformed lengths leave out the cause
    // that follows the colon.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
  }
}

// Checks the parsed number and the header entry side by side, because parseHeaders sets both or
// neither.
TEST(HeaderConversionTest, ContentLength) {
  struct Case {
    const char* name;
    Fields extra;
    int64_t length;
    std::vector<std::string> header;  // what Content-Length holds
  };
  // Two equal lengths leave one entry in the map, not two. An empty one gives the same result as
  // none at all, and the largest case is exactly INT64_MAX.
  const Case cases[] = {
      {"absent", {}, -1, {}},
      {"twice the same", {{"content-length", "10"}, {"content-length", "10"}}, 10, {"10"}},
      {"empty counts as absent", {{"content-length", ""}}, -1, {}},
      {"largest", {{"content-length", "9223372036854775807"}}, INT64_MAX, {"9223372036854775807"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status goes first, as a pseudo-header field after a regular one would be refused.
    Fields fields = {{":status", "200"}};
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    auto got = parseHeaders(roundTrip(fields), false);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->ContentLength, c.length);
    const auto* values = got->Headers.Find("Content-Length");
    // A missing entry is compared as an empty list, so the absent cases need no branch of their
    // own.
    EXPECT_EQ(values ? *values : std::vector<std::string>{}, c.header);
  }
}

// Covers the three forms of request: ordinary, plain CONNECT and extended CONNECT, each with
// fields that are missing or out of place.
TEST(HeaderConversionTest, Requests) {
  struct Case {
    const char* name;
    Fields fields;
    const char* error;  // nullptr: accepted
    // Read for accepted requests only; refused cases leave these empty.
    std::string proto, path, host, requestURI;
  };
  // In the GET case the query is split off the URL's path, "/x", while the request URI keeps
  // "/x?y=1". Both CONNECT forms carry the authority as their request URI instead, and the
  // extended one reports its :protocol value as the protocol.
  const Case cases[] = {
      {"GET",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.example"}, {":path", "/x?y=1"}},
       nullptr,
       "HTTP/3.0",
       "/x",
       "a.example",
       "/x?y=1"},
      {":path without :authority",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       ":path, :authority and :method must not be empty",
       "",
       "",
       "",
       ""},
      {"CONNECT with :authority only",
       {{":method", "CONNECT"}, {":authority", "a.example:443"}},
       nullptr,
       "HTTP/3.0",
       "",
       "a.example:443",
       "a.example:443"},
      {"CONNECT with a path",
       {{":method", "CONNECT"}, {":authority", "a:1"}, {":path", "/"}},
       ":path must be empty and :authority must not be empty",
       "",
       "",
       "",
       ""},
      {"extended CONNECT",
       {{":method", "CONNECT"},
        {":protocol", "webtransport"},
        {":scheme", "https"},
        {":authority", "a.example"},
        {":path", "/wt"}},
       nullptr,
       "webtransport",
       "/wt",
       "a.example",
       "a.example"},
      {"extended CONNECT without a scheme",
       {{":method", "CONNECT"}, {":protocol", "webtransport"}, {":authority", "a"}, {":path", "/"}},
       "extended CONNECT: :scheme, :path and :authority must not be empty",
       "",
       "",
       "",
       ""},
      {":protocol outside CONNECT",
       {{":method", "GET"},
        {":protocol", "x"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/"}},
       ":protocol must be empty",
       "",
       "",
       "",
       ""},
      {"a path that is no request target",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "x y"}},
       "parse \"x y\": invalid URI for request",
       "",
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = requestFromHeaders(roundTrip(c.fields));
    if (c.error != nullptr) {
      // ASSERT ends the test here if the request was accepted, before error() is called on a
      // result that holds none.
      ASSERT_FALSE(req.has_value());
      EXPECT_EQ(req.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->Proto, c.proto);
    EXPECT_EQ(req->ProtoMajor, 3);
    EXPECT_EQ(req->ProtoMinor, 0);
    EXPECT_EQ(req->URL.Path, c.path);
    // Only CONNECT takes its URL's host from :authority; an origin-form path has none.
    EXPECT_EQ(req->URL.Host, req->Method == "CONNECT" ? c.host : "");
    // Host comes from :authority for all methods, unlike the URL's host above.
    EXPECT_EQ(req->Host, c.host);
    EXPECT_EQ(req->RequestURI, c.requestURI);
  }
}

// The content length is there to show that joining the cookies leaves the other fields alone.
TEST(HeaderConversionTest, CookiesAreJoined) {
  auto req = requestFromHeaders(roundTrip({{":method", "GET"},
                                           {":scheme", "https"},
                                           {":authority", "a"},
                                           {":path", "/"},
                                           {"cookie", "a=1"},
                                           {"cookie", "b=2"},
                                           {"content-length", "3"}}));
  ASSERT_TRUE(req) << req.error();
  // One element, not two: the joined text replaces both cookie values.
  EXPECT_EQ(*req->Header.Find("Cookie"), std::vector<std::string>{"a=1; b=2"});
  EXPECT_EQ(req->ContentLength, 3);
}

TEST(HeaderConversionTest, Responses) {
  Response rsp;
  // Three names spread over two trailer fields, with a space after the comma and a space and tab
  // around the last name, exercise both the splitting and the trimming in processTrailers.
  ASSERT_TRUE(updateResponseFromHeaders(rsp, roundTrip({{":status", "404"},
                                                        {"trailer", "x-status, x-sum"},
                                                        {"trailer", " grpc-status\t"},
                                                        {"content-length", "7"}})));
  EXPECT_EQ(rsp.StatusCode, 404);
  // The reason phrase is not sent in HTTP/3; it is looked up from the code.
  EXPECT_EQ(rsp.Status, "404 Not Found");
  EXPECT_EQ(rsp.Proto, "HTTP/3.0");
  EXPECT_EQ(rsp.ProtoMajor, 3);
  EXPECT_EQ(rsp.ContentLength, 7);
  // The announcement is taken out of the header map once its names are in the trailer map.
  EXPECT_FALSE(rsp.Header.Has("Trailer"));
  std::vector<std::string> keys;
  for (const auto& [key, values] : rsp.Trailer) {
    keys.push_back(key);
    // Announcing a name creates its key only; a value would have to come from a trailer section.
    EXPECT_TRUE(values.empty()) << key;
  }
  // The keys are in canonical spelling and in sorted order, not in the order of announcement,
  // where Grpc-Status came last.
  EXPECT_EQ(keys, (std::vector<std::string>{"Grpc-Status", "X-Status", "X-Sum"}));

  struct Case {
    Fields fields;
    const char* error;
  };
  // The first case has valid fields but no :status, so parseHeaders accepts it and the refusal
  // comes from updateResponseFromHeaders. The second passes as a field value and fails only when
  // read as a number.
  const Case refused[] = {
      {{{"x-a", "1"}}, "missing status field"},
      {{{":status", "abc"}}, "invalid status code: parsing \"abc\": invalid syntax"},
  };
  for (const Case& c : refused) {
    // A new response for each case, since a failed update may already have filled parts of it.
    Response r;
    auto got = updateResponseFromHeaders(r, roundTrip(c.fields));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Names sent in lower case are looked up in canonical form, and both values of x-sum are kept in
// order.
TEST(HeaderConversionTest, Trailers) {
  auto trailers = parseTrailers(roundTrip({{"x-sum", "5"}, {"x-sum", "6"}, {"grpc-status", "0"}}));
  ASSERT_TRUE(trailers) << trailers.error();
  EXPECT_EQ(*trailers->Find("X-Sum"), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(trailers->Get("Grpc-Status"), "0");

  struct Case {
    Fields fields;
    const char* error;
  };
  // The first case shows that a valid field before the bad one does not save the section. The
  // second holds a line break followed by what would read as another header line if the value were
  // written out as text.
  const Case refused[] = {
      {{{"x-sum", "5"}, {":status", "200"}}, "http3: received pseudo header in trailer: :status"},
      {{{"x-sum", "5\r\nx-b: 1"}}, "invalid header field value for x-sum: \"5\\r\\nx-b: 1\""},
      {{{"x sum", "5"}}, "invalid header field name: \"x sum\""},
  };
  for (const Case& c : refused) {
    auto got = parseTrailers(roundTrip(c.fields));
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quic::http3
