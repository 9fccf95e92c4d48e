/*
 * Checks the DER writer and reader against each other and against fixed bytes. Integers are
 * compared with their exact encodings and read back, a SEQUENCE of mixed fields is round-tripped
 * at several sizes, and a table of malformed inputs must be refused with the right error. The
 * reader borrows its input, so each buffer stays alive while its reader and the views from it are
 * in use.
 */
#include "base/der.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(DerTest, IntegersUseTheShortestTwosComplement) {
  struct Case {
    int64_t v;
    Bytes der;
  };
  // The values sit on both sides of a size change: 127 fits one byte while 128 needs a leading 00,
  // and -128 fits one byte while -129 needs a leading ff. The two limits fill all eight bytes.
  const Case cases[] = {
      {0, {0x02, 0x01, 0x00}},
      {127, {0x02, 0x01, 0x7f}},
      {128, {0x02, 0x02, 0x00, 0x80}},
      {256, {0x02, 0x02, 0x01, 0x00}},
      {-1, {0x02, 0x01, 0xff}},
      {-128, {0x02, 0x01, 0x80}},
      {-129, {0x02, 0x02, 0xff, 0x7f}},
      {std::numeric_limits<int64_t>::max(),
       {0x02, 0x08, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {std::numeric_limits<int64_t>::min(), {0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    Bytes out;
    AppendDerInteger(out, c.v);
    EXPECT_EQ(out, c.der);
    DerReader r(out);
    auto got = r.ReadInteger();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.v);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(DerTest, SequenceOfEveryTypeRoundTripsWithLongLengths) {
  // The octet string's length takes one byte up to 127, two from 128 (81 80) and three from 256
  // (82 01 00). The SEQUENCE switches sooner: a blob of 127 makes 3 + 129 + 3 = 135 content bytes.
  for (size_t len : {0, 127, 128, 255, 256, 300}) {
    SCOPED_TRACE(len);
    const Bytes blob(len, 0xab);
    Bytes fields;
    AppendDerBoolean(fields, true);
    AppendDerOctetString(fields, blob);
    AppendDerBoolean(fields, false);
    Bytes der;
    AppendDerSequence(der, fields);
    // The extra byte shows that the outer reader stops at the SEQUENCE's stated length instead of
    // taking the rest of the buffer.
    der.push_back(0x00);  // something after the sequence

    DerReader outer(der);
    auto seq = outer.ReadSequence();
    ASSERT_TRUE(seq.has_value()) << seq.error().Message();
    EXPECT_EQ(outer.Remaining(), 1u);
    EXPECT_EQ(seq->ReadBoolean().value(), true);
    auto got = seq->ReadOctetString();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Bytes(got->begin(), got->end()), blob);
    EXPECT_EQ(seq->ReadBoolean().value(), false);
    EXPECT_EQ(seq->Remaining(), 0u);
  }
}

TEST(DerTest, RefusesMalformedAndNonCanonicalInput) {
  enum Kind { kInteger, kBoolean, kOctets };
  struct Case {
    const char* name;
    Kind kind;
    Bytes in;
    const char* error;
  };
  // Each input passes the checks that come before the one it targets. The nine-byte integer starts
  // with 01, so it is not padded and gets as far as the size check; 0x89 announces nine length
  // bytes and is refused on that count alone.
  const Case cases[] = {
      {"empty", kOctets, {}, "truncated tag or length"},
      {"wrong tag", kInteger, {0x04, 0x01, 0x00}, "tags don't match"},
      {"indefinite length", kOctets, {0x04, 0x80, 0x00, 0x00}, "indefinite length"},
      {"long form for a short length", kOctets, {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, "non-minimal"},
      {"long form with a leading zero", kOctets, {0x04, 0x82, 0x00, 0x80}, "non-minimal"},
      {"length beyond the data", kOctets, {0x04, 0x03, 1, 2}, "data truncated"},
      {"length bytes cut short", kOctets, {0x04, 0x82, 0x01}, "truncated tag or length"},
      {"huge length", kOctets, {0x04, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "length too large"},
      {"padded integer", kInteger, {0x02, 0x02, 0x00, 0x01}, "not minimally-encoded"},
      {"padded negative integer", kInteger, {0x02, 0x02, 0xff, 0x80}, "not minimally-encoded"},
      {"empty integer", kInteger, {0x02, 0x00}, "empty integer"},
      {"nine-byte integer", kInteger, {0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, "too large"},
      {"boolean other than 0 or ff", kBoolean, {0x01, 0x01, 0x01}, "invalid boolean"},
      {"two-byte boolean", kBoolean, {0x01, 0x02, 0xff, 0xff}, "invalid boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DerReader r(c.in);
    // The three reads return different value types, so just the error is carried over and one set
    // of checks serves them all.
    Result<void> result;
    switch (c.kind) {
      case kInteger:
        if (auto v = r.ReadInteger(); !v) result = std::unexpected(v.error());
        break;
      case kBoolean:
        if (auto v = r.ReadBoolean(); !v) result = std::unexpected(v.error());
        break;
      case kOctets:
        if (auto v = r.ReadOctetString(); !v) result = std::unexpected(v.error());
        break;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().Message(), ::testing::StartsWith("asn1: "));
    EXPECT_THAT(result.error().Message(), ::testing::HasSubstr(c.error));
    // This matters most for the bad integers and booleans, whose tag and length are fine:
    // ReadElement has already advanced, and the typed read must restore the position.
    EXPECT_EQ(r.Remaining(), c.in.size()) << "a failed read consumes nothing";
  }
}

}  // namespace
}  // namespace base
