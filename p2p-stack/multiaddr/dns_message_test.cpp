/*
 * Checks the DNS parser and encoder against bytes built by hand and against each other. Answer
 * gives a lookup reply that is read whole, then cut or altered. ServiceAnnouncement gives a
 * message that is encoded, searched for repeated names, then parsed and compared. The last test
 * gives names and records that break a limit and expects an error for each.
 */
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
  // The 12 header bytes announce one question and two answers. The question's name therefore
  // starts at offset 12, where the c0 0c pointers below lead.
  base::Bytes m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0};
  // The literal is split after \x07 because the "e" of "example" is a hex digit and would be taken
  // into the escape.
  Append(m,
         "\x08_dnsaddr\x07"
         "example\x03org");
  m.insert(m.end(), {0x00, 0x00, 0x10, 0x00, 0x01});
  m.insert(m.end(), {0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 60, 0x00, 0x02, 0xc0, 0x0c});
  // The data length of 30 is two strings of 1 + 14 bytes and must be kept in step with the text
  // below.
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
  // The message is 94 bytes long. Sizes 0 and 11 cut the header, 20 cuts the question's first
  // label, which takes up bytes 12 to 20, and 74 and 93 cut the TXT data, which starts at 64.
  const base::Bytes full = Answer();
  // Every cut inside the answers falls short of a length the message announced.
  for (size_t size : {size_t{0}, size_t{11}, size_t{20}, full.size() - 20, full.size() - 1}) {
    SCOPED_TRACE(size);
    auto got = ParseTxtAnswer(base::ByteSpan(full).first(size));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr("malformed DNS message"));
  }
  base::Bytes bad_label = full;
  // 0x48 keeps the length 8 but sets the two top bits to 01, which is neither a plain label (00)
  // nor a pointer (11).
  bad_label[12] = 0x48;
  EXPECT_EQ(ParseTxtAnswer(bad_label).error().Message(),
            "malformed DNS message: unknown label type");
}

DnsMessage ServiceAnnouncement() {
  DnsMessage m{.id = 0, .flags = kDnsFlagResponse | kDnsFlagAuthoritative};
  m.answers.push_back(DnsRecord{.name = "_p2p._udp.local",
                                .type = kDnsTypePTR,
                                .ttl = 120,
                                .target = "inst._p2p._udp.local"});
  m.additionals.push_back(DnsRecord{.name = "inst._p2p._udp.local",
                                    .type = kDnsTypeSRV,
                                    .cache_flush = true,
                                    .ttl = 120,
                                    .srv = {0, 0, 4001, "inst.local"}});
  m.additionals.push_back(DnsRecord{.name = "inst._p2p._udp.local",
                                    .type = kDnsTypeTXT,
                                    .cache_flush = true,
                                    .ttl = 4500,
                                    .txt = {"dnsaddr=/ip4/10.0.0.1/udp/4001/quic-v1", ""}});
  m.additionals.push_back(DnsRecord{.name = "inst.local",
                                    .type = kDnsTypeA,
                                    .cache_flush = true,
                                    .ttl = 120,
                                    .data = {10, 0, 0, 1}});
  m.additionals.push_back(
      DnsRecord{.name = "INST.local",
                .type = kDnsTypeAAAA,
                .ttl = 120,
                .data = base::Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  // Added last here, yet the encoder writes questions first, so this is the name that gets spelled
  // out.
  m.questions.push_back(
      DnsQuestion{.name = "_p2p._udp.local", .type = kDnsTypePTR, .unicast_response = true});
  return m;
}

void ExpectSameRecords(const std::vector<DnsRecord>& got, const std::vector<DnsRecord>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].cache_flush, want[i].cache_flush);
    EXPECT_EQ(got[i].ttl, want[i].ttl);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].srv.port, want[i].srv.port);
    EXPECT_EQ(got[i].srv.target, want[i].srv.target);
    EXPECT_EQ(got[i].txt, want[i].txt);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

TEST(DnsMessageTest, RecordsRoundTripWithNamesCompressed) {
  const DnsMessage sent = ServiceAnnouncement();
  auto wire = EncodeDnsMessage(sent);
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  // "_p2p._udp.local" is spelled once; every later name points into it (and "inst.local"
  // points to the first "inst": compression ignores case).
  const std::string text = base::AsString(*wire);
  // The first and the last match are at the same place, so there is just one.
  EXPECT_EQ(text.find("\x04_p2p"), text.rfind("\x04_p2p"));
  EXPECT_EQ(text.find("INST"), std::string::npos);
  auto got = ParseDnsMessage(*wire);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->flags, sent.flags);
  ASSERT_EQ(got->questions.size(), 1u);
  EXPECT_EQ(got->questions[0].name, "_p2p._udp.local");
  EXPECT_TRUE(got->questions[0].unicast_response);
  ExpectSameRecords(got->answers, sent.answers);
  std::vector<DnsRecord> additionals = sent.additionals;
  additionals[3].name = "inst.local";  // written as a pointer to the earlier spelling
  ExpectSameRecords(got->additionals, additionals);
  EXPECT_TRUE(DnsNameEqual("INST.Local", "inst.local"));
  EXPECT_FALSE(DnsNameEqual("inst.local", "inst.locale"));
}

TEST(DnsMessageTest, HostilePointersAndLengthsAreRefused) {
  const base::Bytes header = {0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Puts a name at offset 12, behind a header that announces one question, and adds type 12 and
  // class 1.
  auto question = [&](std::initializer_list<uint8_t> name) {
    base::Bytes m = header;
    m.insert(m.end(), name);
    m.insert(m.end(), {0, 12, 0, 1});
    return m;
  };
  struct Case {
    const char* what;
    base::Bytes message;
  };
  base::Bytes long_name = header;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.insert(long_name.end(), {0, 0, 12, 0, 1});
  // The pointer at 12 to itself and the one at 14 back to 12 both fail because a target must lie
  // before the name's start. The label of length 5 takes in "a" and the four bytes of type and
  // class, which ends the message at 18, so reading the next length byte fails. The long name is
  // refused at its fourth label, where the count is 1 + 4 * 64 = 257.
  for (const Case& c : {
           Case{"pointer to itself", question({0xc0, 12})},
           Case{"pointer forwards", question({0xc0, 14, 0})},
           Case{"label then pointer back into it", question({1, 'a', 0xc0, 12})},
           Case{"cut label", question({5, 'a'})},
           Case{"name over 255 bytes", long_name},
       }) {
    auto got = ParseDnsMessage(c.message);
    EXPECT_FALSE(got.has_value()) << c.what;
  }
  DnsMessage oversized;
  oversized.answers.push_back(
      DnsRecord{.name = "a.local", .type = kDnsTypeTXT, .txt = {std::string(256, 'x')}});
  EXPECT_FALSE(EncodeDnsMessage(oversized).has_value());
  // Replaces the whole record, so the address of 3 bytes instead of 4 is what fails here.
  oversized.answers[0] = DnsRecord{.name = "a.local", .type = kDnsTypeA, .data = {1, 2, 3}};
  EXPECT_FALSE(EncodeDnsMessage(oversized).has_value());
}

}  // namespace
}  // namespace p2p::multiaddr
