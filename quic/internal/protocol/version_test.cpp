#include "quic/internal/protocol/version.h"

#include <gtest/gtest.h>

namespace quic::protocol {
namespace {

TEST(VersionTest, Text) {
  struct Case {
    uint32_t v;
    const char* want;
  };
  const Case cases[] = {
      {0x1, "v1"},
      {0x6b3343cf, "v2"},
      {0xff00001d, "draft-29"},
      {0xffffffff, "unknown"},
      {0x51303436, "gQUIC 46"},
      {0x51303031, "gQUIC 1"},
      {0x51303439, "gQUIC 49"},
      {0x51303030, "0x51303030"},  // just below the old range
      {0x5130343a, "0x5130343a"},  // just above it
      {0x0, "0x0"},
      {0x1a2a3a4a, "0x1a2a3a4a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(Version{c.v}), c.want);
  }
  EXPECT_EQ(fmt::format("{}", kVersion2), "v2");
}

TEST(VersionTest, SupportAndChoice) {
  EXPECT_TRUE(IsValidVersion(kVersion1));
  EXPECT_TRUE(IsValidVersion(kVersion2));
  EXPECT_FALSE(IsValidVersion(kVersionDraft29));
  EXPECT_FALSE(IsValidVersion(Version{0}));

  const Version ours[] = {kVersion2, kVersion1};
  const Version theirs[] = {kVersion1, kVersion2};
  EXPECT_EQ(ChooseSupportedVersion(ours, theirs), kVersion2);  // our preference wins
  const Version other[] = {kVersionDraft29, Version{0x1a2a3a4a}};
  EXPECT_EQ(ChooseSupportedVersion(ours, other), std::nullopt);
  EXPECT_EQ(ChooseSupportedVersion({}, theirs), std::nullopt);
}

TEST(VersionTest, GreasedListKeepsOrderAndAddsOneReservedVersion) {
  const Version versions[] = {kVersion1, kVersion2};
  bool seen_first = false;
  bool seen_last = false;
  for (int i = 0; i < 300; ++i) {
    std::vector<Version> greased = GetGreasedVersions(versions);
    ASSERT_EQ(greased.size(), 3u);
    int reserved_at = -1;
    std::vector<Version> rest;
    for (size_t j = 0; j < greased.size(); ++j) {
      const auto n = static_cast<uint32_t>(greased[j]);
      if ((n & 0x0f0f0f0f) == 0x0a0a0a0a) {
        ASSERT_EQ(reserved_at, -1) << "two reserved versions";
        reserved_at = static_cast<int>(j);
      } else {
        rest.push_back(greased[j]);
      }
    }
    ASSERT_NE(reserved_at, -1);
    EXPECT_EQ(rest, (std::vector<Version>{kVersion1, kVersion2}));
    seen_first |= reserved_at == 0;
    seen_last |= reserved_at == 2;
  }
  EXPECT_TRUE(seen_first);
  EXPECT_TRUE(seen_last);
  EXPECT_EQ(GetGreasedVersions({}).size(), 1u);
}

}  // namespace
}  // namespace quic::protocol
