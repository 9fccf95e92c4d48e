#include "p2p-stack/p2p/transport/webrtc/chacha.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "p2p-stack/multiformats/testing/test_files.h"

namespace p2p::webrtc {
namespace {

namespace mf = multiformats;

ChaChaState StateOf(const nlohmann::json& words) {
  ChaChaState state{};
  EXPECT_EQ(words.size(), state.size());
  for (size_t i = 0; i < state.size() && i < words.size(); ++i) {
    state[i] = static_cast<uint32_t>(std::stoul(words[i].get<std::string>(), nullptr, 16));
  }
  return state;
}

TEST(ChaChaTest, TwentyRoundBlockMatchesPublishedVector) {
  const auto doc = nlohmann::json::parse(
      mf::testing::ReadTestFile(mf::testing::TestDataPath(__FILE__, "rfc8439-chacha.json")));
  const auto& v = doc["block_function"];
  EXPECT_EQ(ChaChaBlock(StateOf(v["state_initial"]), 20), StateOf(v["state_final"]));
}

// The generator's byte order and block counter: with an all-zero key its stream is the ChaCha8
// keystream of the zero key and zero nonce, the first block of which is a published value.
TEST(ChaChaTest, EightRoundGeneratorStreamsTheZeroKeyKeystream) {
  const std::array<uint8_t, 32> zero{};
  ChaCha8Random random(zero);
  base::Bytes first(40);
  base::Bytes rest(88);  // crosses into the second block mid-way
  random.Fill(first);
  random.Fill(rest);
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(mf::testing::ToHex(base::ByteSpan(first).first(64)),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
  ChaChaState second_input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  second_input[12] = 1;
  const ChaChaState second = ChaChaBlock(second_input, 8);
  for (size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(first[64 + i], static_cast<uint8_t>(second[i / 4] >> (8 * (i % 4)))) << i;
  }
}

}  // namespace
}  // namespace p2p::webrtc
