/*
 * Stores and loads 16-, 32- and 64-bit values in one eight-byte buffer and checks the byte order.
 */
#include "base/endian.h"

#include <array>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EndianTest, LittleEndianRoundTripsAndByteOrder) {
  std::array<uint8_t, 8> buf{};
  StoreLittleUint64(buf, 0x0102030405060708);
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(LoadLittleUint64(buf), 0x0102030405060708u);
  // The narrower loads read the front of the same buffer, where the least significant bytes lie.
  EXPECT_EQ(LoadLittleUint32(buf), 0x05060708u);
  EXPECT_EQ(LoadLittleUint16(buf), 0x0708u);

  StoreLittleUint32(buf, 0xfffefdfc);
  EXPECT_EQ(LoadLittleUint32(buf), 0xfffefdfcu);
  StoreLittleUint16(buf, 0xff80);
  EXPECT_EQ(buf[0], 0x80);
  EXPECT_EQ(buf[1], 0xff);
  EXPECT_EQ(LoadLittleUint16(buf), 0xff80);
}

}  // namespace
}  // namespace base
