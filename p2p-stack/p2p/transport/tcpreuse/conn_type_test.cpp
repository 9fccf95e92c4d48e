/*
 * Checks the kind numbers and the byte patterns with two tables. The first covers the named values
 * and their neighbours on both sides; the second feeds three-byte samples to Classify and to each
 * single test, with near misses that differ from a valid pattern in one byte.
 */
#include "p2p-stack/p2p/transport/tcpreuse/conn_type.h"

#include <gtest/gtest.h>

namespace p2p::tcpreuse {
namespace {

TEST(DemultiplexedConnTypeTest, TextsAndKnownKinds) {
  const struct {
    int value;
    const char* text;
    bool known;
  } cases[] = {
      {0, "Unknown(0)", false}, {1, "MultistreamSelect", true}, {2, "HTTP", true},
      {3, "TLS", true},         {4, "Unknown(4)", false},       {-1, "Unknown(-1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The enum has a fixed underlying type, so casting 4 or -1 to it is well defined although no
    // enumerator has that value.
    EXPECT_EQ(String(DemultiplexedConnType{c.value}), c.text);
    EXPECT_EQ(IsKnown(DemultiplexedConnType{c.value}), c.known);
  }
}

TEST(DemultiplexedConnTypeTest, FirstBytesTellTheKind) {
  const struct {
    const char* name;
    sampledconn::Sample sample;
    int kind;
  } cases[] = {
      {"multistream-select header", {0x13, '/', 'm'}, 1},
      {"a different length byte", {0x12, '/', 'm'}, 0},
      {"TLS 1.0 record", {0x16, 0x03, 0x01}, 3},
      {"TLS 1.1 record", {0x16, 0x03, 0x02}, 3},
      {"TLS 1.2 record", {0x16, 0x03, 0x03}, 3},
      {"SSL 3.0 record", {0x16, 0x03, 0x00}, 0},
      {"a record version past 3.3", {0x16, 0x03, 0x04}, 0},
      {"TLS alert, not a handshake", {0x15, 0x03, 0x01}, 0},
      {"GET", {'G', 'E', 'T'}, 2},
      {"HEAD", {'H', 'E', 'A'}, 2},
      {"POST", {'P', 'O', 'S'}, 2},
      {"PUT", {'P', 'U', 'T'}, 2},
      {"DELETE", {'D', 'E', 'L'}, 2},
      {"CONNECT", {'C', 'O', 'N'}, 2},
      {"OPTIONS", {'O', 'P', 'T'}, 2},
      {"TRACE", {'T', 'R', 'A'}, 2},
      {"PATCH", {'P', 'A', 'T'}, 2},
      {"methods are upper case", {'g', 'e', 't'}, 0},
      {"the HTTP/2 preface", {'P', 'R', 'I'}, 0},
      {"an SSH banner", {'S', 'S', 'H'}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(Classify(c.sample)), c.kind);
    // Each test must hold for its own kind alone. A sample that passed two tests would fail here
    // even if Classify picked the expected one.
    EXPECT_EQ(IsMultistreamSelect(c.sample), c.kind == 1);
    EXPECT_EQ(IsHTTP(c.sample), c.kind == 2);
    EXPECT_EQ(IsTLS(c.sample), c.kind == 3);
  }
}

}  // namespace
}  // namespace p2p::tcpreuse
