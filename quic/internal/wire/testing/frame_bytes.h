#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frame.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire::testing {

// The frame's wire form. Fails the calling test when Append fails or when Length disagrees
// with the number of bytes Append wrote.
inline base::Bytes Written(const Frame& frame) {
  base::Bytes b = {0xee};  // Append must add to what is there, not replace it
  auto appended = frame.Append(b, protocol::kVersion1);
  EXPECT_TRUE(appended.has_value()) << appended.error().Message();
  EXPECT_EQ(b.front(), 0xee);
  b.erase(b.begin());
  EXPECT_EQ(frame.Length(protocol::kVersion1), static_cast<protocol::ByteCount>(b.size()))
      << frame.String();
  return b;
}

// Variable-length integers in their shortest forms, one after the other.
inline base::Bytes VarInts(std::initializer_list<uint64_t> values) {
  base::Bytes b;
  for (uint64_t v : values) quicvarint::Append(b, v);
  return b;
}

inline base::Bytes Concat(std::initializer_list<base::Bytes> parts) {
  base::Bytes b;
  for (const base::Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
  return b;
}

}  // namespace quic::wire::testing
