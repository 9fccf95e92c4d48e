#include "p2p-stack/multiaddr/dns_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace p2p::multiaddr {
namespace {

using ::testing::HasSubstr;

void Append(base::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// An answer to "_dnsaddr.example.org TXT": a CNAME first, then one TXT record made of two
// character strings, both names compressed to the question's.
base::Bytes Answer() {
  base::Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
  Append(m,
         "\x08_dnsaddr\x07"
         "example\x03org");
  m.insert(m.end(), {0x00, 0x00, 0x10, 0x00, 0x01});
  m.insert(m.end(), {0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x02, 0xc0, 0x0c});
  m.insert(m.end(), {0xc0, 0x0c, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 60, 0x00, 30});
  m.push_back(14);
  Append(m, "dnsaddr=/ip4/1");
  m.push_back(14);
  Append(m, "92.0.2.1/tcp/1");
  return m;
}

TEST(DnsMessageTest, TxtRecordsAreJoinedAndOtherAnswersSkipped) {
  auto records = ParseTxtAnswer(Answer());
  ASSERT_TRUE(records.has_value()) << records.error().Message();
  EXPECT_EQ(*records, std::vector<std::string>{"dnsaddr=/ip4/192.0.2.1/tcp/1"});
}

TEST(DnsMessageTest, CutOrMalformedMessagesAreRefused) {
  const base::Bytes full = Answer();
  // Every cut inside the answers falls short of a length the message announced.
  for (size_t size : {size_t{0}, size_t{11}, size_t{20}, full.size() - 20, full.size() - 1}) {
    SCOPED_TRACE(size);
    auto got = ParseTxtAnswer(base::ByteSpan(full).first(size));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr("need"));
  }
  base::Bytes bad_label = full;
  bad_label[12] = 0x48;
  EXPECT_EQ(ParseTxtAnswer(bad_label).error().Message(), "unknown DNS label type");
}

}  // namespace
}  // namespace p2p::multiaddr
