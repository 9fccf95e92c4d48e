/*
 * Checks what ReadJSONObject accepts and how it fails, over a socket pair used from one thread.
 * Each message is sent in full before the read starts and the writing end stays open, so the
 * outcome depends on the bytes and the limits alone, not on an end of input from the peer.
 */
#include "internal/eventSender/unix_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace zerla::eventSender {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(UnixConnTest, ReadStopsAtItsLimits) {
  constexpr ReadLimits kLimits{.max_bytes = 64, .max_depth = 3, .max_values = 8};
  // {"a":"…"} is 8 bytes besides the padding.
  auto sized = [](size_t bytes) { return R"({"a":")" + std::string(bytes - 8, 'x') + R"("})"; };
  struct Case {
    const char* name;
    std::string message;
    const char* error;  // nullptr: read whole
  };
  // sized(64) has 56 padding bytes, so its closing brace is the last byte let through; in
  // sized(65) the brace stays unread. Nested(2) inside the object reaches level 3. The object, the
  // array and seven numbers make nine values.
  const Case cases[] = {
      {"exactly the byte bound", sized(64), nullptr},
      {"one byte past it", sized(65), "message exceeds 64 bytes"},
      {"far past it, unfinished", R"({"a":")" + std::string(10000, 'x'),
       "message exceeds 64 bytes"},
      {"as deep as allowed", R"({"a":)" + Nested(2) + "}", nullptr},
      {"one level deeper", R"({"a":)" + Nested(3) + "}", "JSON nests deeper than 3 levels"},
      {"one value more than allowed", R"({"a":[1,2,3,4,5,6,7]})", "JSON holds more than 8 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd writer(fds[1]);
    UnixConn conn{base::UniqueFd(fds[0])};
    // Nothing reads yet, so the kernel must buffer the whole message, 10006 bytes in the longest
    // case.
    ASSERT_EQ(::send(writer.get(), c.message.data(), c.message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.message.size()));
    auto got = conn.ReadJSONObject(kLimits);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->dump(), nlohmann::json::parse(c.message).dump());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(got.error().IsA<LimitExceeded>());
  }
}

TEST(UnixConnTest, MalformedInputIsNotALimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd writer(fds[1]);
  UnixConn conn{base::UniqueFd(fds[0])};
  ASSERT_EQ(::send(writer.get(), "{]", 2, MSG_NOSIGNAL), 2);
  // Two bytes at depth 1 stay within both bounds, so the parser's own error comes through.
  auto got = conn.ReadJSONObject(ReadLimits{.max_bytes = 64, .max_depth = 3});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().IsA<LimitExceeded>());
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("syntax error"));
}

}  // namespace
}  // namespace zerla::eventSender
