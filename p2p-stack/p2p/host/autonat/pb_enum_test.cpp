/*
 * Pins the text forms of both enums: one table of numbers is printed and parsed back for each,
 * then come texts that must not parse. Value 1 is in the table because it names a type but no
 * status, so the two sides must print it differently.
 */
#include "p2p-stack/p2p/host/autonat/pb_enum.h"

#include <gtest/gtest.h>

#include "p2p-stack/p2p/host/autonat/error.h"

namespace p2p::autonat {
namespace {

TEST(AutoNATEnumTest, NamesAndNumbersBothWays) {
  struct Case {
    int value;
    const char* status;
    const char* type;
  };
  const Case cases[] = {
      {0, "OK", "DIAL"},
      {1, "1", "DIAL_RESPONSE"},
      {100, "E_DIAL_ERROR", "100"},
      {101, "E_DIAL_REFUSED", "101"},
      {200, "E_BAD_REQUEST", "200"},
      {300, "E_INTERNAL_ERROR", "300"},
      {-5, "-5", "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ResponseStatusName(c.value), c.status);
    EXPECT_EQ(MessageTypeName(c.value), c.type);
    EXPECT_EQ(ParseResponseStatus(c.status), c.value) << "a printed text parses back";
    EXPECT_EQ(ParseMessageType(c.type), c.value);
  }
  EXPECT_EQ(ParseResponseStatus("101"), 101);
  // Near misses: wrong case, part of a name, extra characters after or before a number, and a
  // number too large for an int.
  for (const char* bad : {"", "ok", "E_DIAL", "1x", " 1", "99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseResponseStatus(bad).has_value());
  }
  // Status 7 has no name, so the error text shows its number.
  EXPECT_EQ(NewError(static_cast<ResponseStatus>(7), "odd").Message(), "AutoNAT error: odd (7)");
}

}  // namespace
}  // namespace p2p::autonat
