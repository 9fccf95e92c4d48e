/*
 * Round-trips messages through MessageBuilder and ParseMessages, then reads the attributes back
 * with AttributeList. The tests work on byte buffers alone and open no socket. The first covers
 * padding and nested attributes, the second two messages laid end to end, and the last the refusal
 * of lengths that don't fit their buffer.
 */
#include "base/netlink/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>

namespace zerla::netlink {
namespace {

TEST(MessageTest, BuildsAndParsesNestedAttributesWithPadding) {
  MessageBuilder builder(0x0a06, NLM_F_CREATE);
  const uint8_t fixed[] = {1, 0, 0, 0};
  builder.FixedHeader(base::ByteSpan(fixed));
  builder.PutString(1, "fw4");    // 4 bytes with the NUL: no padding
  builder.PutString(2, "input");  // 6 bytes: padded to 8
  // BeginNested hands back a value that EndNested needs to close the same attribute. The inner one
  // is closed first, so that the outer length covers it.
  size_t outer = builder.BeginNested(3);
  builder.PutU8(1, 0x7f);
  size_t inner = builder.BeginNested(2);
  builder.PutU32Be(1, 0x01020304);
  builder.EndNested(inner);
  builder.EndNested(outer);
  builder.PutU64Be(4, 0x1122334455667788);
  base::Bytes wire = std::move(builder).Finish();
  ASSERT_EQ(wire.size() % NLMSG_ALIGNTO, 0u);

  auto msgs = ParseMessages(wire);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 1u);
  const Message& msg = msgs->front();
  EXPECT_EQ(msg.type, 0x0a06);
  EXPECT_EQ(msg.flags, NLM_F_CREATE);
  EXPECT_EQ(msg.payload.size() + NLMSG_HDRLEN, wire.size());

  // Attributes start after the four fixed bytes, so the caller must pass the size of the header it
  // wrote.
  auto attrs = msg.Attributes(sizeof fixed);
  ASSERT_TRUE(attrs.has_value()) << attrs.error().Message();
  ASSERT_EQ(attrs->all().size(), 4u);
  EXPECT_EQ(attrs->Find(1)->String(), "fw4");
  EXPECT_EQ(attrs->Find(2)->String(), "input");
  EXPECT_EQ(attrs->Find(4)->U64Be().value(), 0x1122334455667788u);
  auto outer_attrs = attrs->Nested(3);  // the nested flag is masked off the type
  ASSERT_TRUE(outer_attrs.has_value());
  EXPECT_EQ(outer_attrs->Find(1)->U8().value(), 0x7f);
  auto inner_attrs = outer_attrs->Nested(2);
  ASSERT_TRUE(inner_attrs.has_value());
  EXPECT_EQ(inner_attrs->Find(1)->U32Be().value(), 0x01020304u);
  // Asking for a nested type that is absent gives an empty list, not an error.
  EXPECT_TRUE(attrs->Nested(9)->all().empty());
  EXPECT_FALSE(attrs->Find(1)->U64Be().has_value());  // 4 bytes are not 8
}

TEST(MessageTest, SeveralMessagesInOneDatagram) {
  base::Bytes datagram = MessageBuilder(NLMSG_DONE, 0).Finish();
  MessageBuilder second(NLMSG_ERROR, 0);
  int32_t code = -2;
  // The payload is just the four-byte code, which ErrorCode reads back with its sign.
  second.FixedHeader(code);
  base::AppendBytes(datagram, std::move(second).Finish());
  auto msgs = ParseMessages(datagram);
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].type, NLMSG_DONE);
  EXPECT_EQ((*msgs)[1].ErrorCode().value(), -2);
}

TEST(MessageTest, MalformedLengthsAreErrors) {
  base::Bytes good = MessageBuilder(NLMSG_DONE, 0).Finish();
  base::Bytes too_long = good;
  // On a little-endian host this is the low byte of the message length, so a 16-byte message now
  // claims 200.
  too_long[0] = 200;  // claims more bytes than the datagram holds
  base::Bytes too_short = good;
  too_short[0] = 4;  // shorter than its own header
  EXPECT_THAT(ParseMessages(too_long).error().Message(), testing::HasSubstr("exceeds"));
  EXPECT_THAT(ParseMessages(too_short).error().Message(), testing::HasSubstr("exceeds"));

  // The first attribute claims 12 bytes of an 8-byte buffer; the second claims 2, less than its
  // own 4-byte header.
  const uint8_t attr_too_long[] = {12, 0, 1, 0, 'a', 'b', 'c', 0};
  const uint8_t attr_too_short[] = {2, 0, 1, 0};
  EXPECT_FALSE(AttributeList::Parse(base::ByteSpan(attr_too_long)).has_value());
  EXPECT_FALSE(AttributeList::Parse(base::ByteSpan(attr_too_short)).has_value());

  // Two payload bytes are too few for a four-byte error code, and attributes cannot start at
  // offset 4 of them.
  Message empty_error{.type = NLMSG_ERROR, .flags = 0, .seq = 0, .pid = 0, .payload = {1, 2}};
  EXPECT_FALSE(empty_error.ErrorCode().has_value());
  EXPECT_FALSE(empty_error.Attributes(4).has_value());
}

}  // namespace
}  // namespace zerla::netlink
