/*
 * Checks the URL parser, the header map and the status phrases through their public functions,
 * without any connection. The parser is driven by a table of targets, each with either its
 * expected fields or its exact error text.
 */
#include "quic/http3/http_message.h"

#include <gtest/gtest.h>

namespace quic::http3 {
namespace {

TEST(HttpMessageTest, ParseRequestURI) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: parsed
    std::string scheme, host, path, query, requestURI;
  };
  const Case cases[] = {
      {"*", nullptr, "", "", "*", "", "*"},
      {"/a/b?c=1", nullptr, "", "", "/a/b", "c=1", "/a/b?c=1"},
      {"/a?", nullptr, "", "", "/a", "", "/a?"},
      {"HTTPS://h.example:8443/p?q", nullptr, "https", "h.example:8443", "/p", "q", "/p?q"},
      {"https://h.example", nullptr, "https", "h.example", "", "", "/"},
      {"h.example:443", nullptr, "", "h.example:443", "", "", "/"},
      {"relative/path", "parse \"relative/path\": invalid URI for request", "", "", "", "", ""},
      {"mailto:someone", "parse \"mailto:someone\": invalid URI for request", "", "", "", "", ""},
      {"/a#frag", "parse \"/a#frag\": invalid URI for request", "", "", "", "", ""},
      {"/a\x01", "parse \"/a\\x01\": invalid control character in URL", "", "", "", "", ""},
      {"", "parse \"\": invalid URI for request", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseRequestURI(c.in);
    if (c.error != nullptr) {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Message(), c.error);
      // A refused target has no URL, so the field checks below must not run.
      continue;
    }
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->RequestURI(), c.requestURI);
  }
}

TEST(HttpMessageTest, HeaderMapIsKeyedByCanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-b3-traceid"), "X-B3-Traceid");
  Header h;
  h.Add("x-sum", "1");
  h.Add("X-SUM", "2");
  // Both spellings reach one key, and the values keep the order in which they were added.
  EXPECT_EQ(*h.Find("X-Sum"), (Header::Values{"1", "2"}));
  EXPECT_EQ(h.Get("x-sum"), "1");
  h.Set("x-Sum", "3");
  EXPECT_EQ(*h.Find("X-Sum"), Header::Values{"3"});
  // An announced name is present but has no value, so Has is true while Get gives "".
  h.Announce("te");
  EXPECT_TRUE(h.Has("Te"));
  EXPECT_EQ(h.Get("Te"), "");
  h.Del("x-sum");
  EXPECT_FALSE(h.Has("X-Sum"));
}

TEST(HttpMessageTest, StatusText) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  // A code outside the table gives an empty phrase, not an error.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace quic::http3
