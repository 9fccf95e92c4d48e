#include "internal/tcpip/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "internal/tcpip/testing/pump.h"
#include "internal/tcpip/testing/transfer.h"

namespace zerla::tcpip {
namespace {

using base::seconds;

std::unique_ptr<Stack> MakeStack(const std::string& address, Options options = {}) {
  options.local_addresses = {address};
  auto stack = Stack::Create(std::move(options));
  EXPECT_TRUE(stack.has_value()) << stack.error().Message();
  return stack ? std::move(*stack) : nullptr;
}

base::Time In(base::Duration d) { return base::RealClock().Now() + d; }

// Two instances joined by a pump: the in-memory link every case here starts from.
struct LinkedPair {
  explicit LinkedPair(testing::Impairment ab = {}, testing::Impairment ba = {}, uint64_t seed = 1,
                      Options options = {})
      : a(MakeStack("10.0.0.1", options)),
        b(MakeStack("10.0.0.2", options)),
        pump(*a, *b, std::move(ab), std::move(ba), seed) {}
  std::unique_ptr<Stack> a;
  std::unique_ptr<Stack> b;
  testing::Pump pump;
};

TEST(StackTest, DataBothWaysAndOrderlyClose) {
  LinkedPair link;
  auto listener = link.b->Listen("", 80);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  std::unique_ptr<Conn> server;
  base::Task accept([&](const base::Context& ctx) {
    auto c = (*listener)->Accept(ctx);
    if (c) server = std::move(*c);
  });
  auto client = link.a->Dial(base::Background(), "10.0.0.2", 80, In(seconds(10)));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_TRUE(accept.WaitFor(seconds(10)));
  ASSERT_NE(server, nullptr);

  constexpr size_t kSize = 3 * 1024 * 1024 + 17;
  base::Result<uint64_t> up_hash, down_hash;
  size_t up_size = 0;
  {
    base::Task up_reader([&](const base::Context&) {
      up_hash = testing::ReadAll(*server, up_size, In(seconds(60)));
    });
    auto sent = testing::WritePattern(**client, kSize, 7, In(seconds(60)));
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    ASSERT_TRUE((*client)->CloseWrite().has_value());
    ASSERT_TRUE(up_reader.WaitFor(seconds(60)));
    ASSERT_TRUE(up_hash.has_value()) << up_hash.error().Message();
    EXPECT_EQ(*up_hash, *sent);
    EXPECT_EQ(up_size, kSize);
  }
  // The half-closed client still receives.
  size_t down_size = 0;
  base::Task down_reader([&](const base::Context&) {
    down_hash = testing::ReadAll(**client, down_size, In(seconds(60)));
  });
  auto sent = testing::WritePattern(*server, kSize, 9, In(seconds(60)));
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  server->Close();
  ASSERT_TRUE(down_reader.WaitFor(seconds(60)));
  ASSERT_TRUE(down_hash.has_value()) << down_hash.error().Message();
  EXPECT_EQ(*down_hash, *sent);
  EXPECT_EQ(down_size, kSize);
}

}  // namespace
}  // namespace zerla::tcpip
