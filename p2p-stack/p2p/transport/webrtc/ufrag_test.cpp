#include "p2p-stack/p2p/transport/webrtc/ufrag.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <unordered_set>

namespace p2p::webrtc {
namespace {

TEST(UfragTest, FragmentsArePrefixedAlphanumericAndDistinct) {
  constexpr int kFragments = 100'000;
  std::unordered_set<std::string> seen;
  std::map<char, int> counts;
  for (int i = 0; i < kFragments; ++i) {
    const std::string ufrag = genUfrag();
    ASSERT_EQ(ufrag.size(), 49u) << ufrag;
    ASSERT_TRUE(ufrag.starts_with("libp2p+webrtc+v1/")) << ufrag;
    for (const char c : ufrag.substr(kUfragPrefix.size())) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << ufrag;
      ++counts[c];
    }
    ASSERT_TRUE(seen.insert(ufrag).second) << "repeated " << ufrag;
  }
  ASSERT_EQ(counts.size(), 62u);
  // 51,613 draws of each are expected, give or take 230; a draw that took a byte modulo 62 would
  // give eight of them a quarter more.
  const double mean = kFragments * 32.0 / 62;
  for (const auto& [c, count] : counts) {
    EXPECT_NEAR(count, mean, mean * 0.05) << c;
  }
}

}  // namespace
}  // namespace p2p::webrtc
