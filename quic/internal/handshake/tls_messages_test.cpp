/*
 * Checks the parsers on messages built byte by byte. Message puts the header on a body,
 * NewSessionTicket and ClientHello wrap an extension list in an otherwise minimal body, and
 * Extension makes one entry for such a list. Besides whole messages, two tests feed every shorter
 * prefix of one and expect nothing back.
 */
#include "quic/internal/handshake/tls_messages.h"

#include <gtest/gtest.h>

namespace quic::handshake {
namespace {

base::Bytes Message(uint8_t type, const base::Bytes& body) {
  // The top length byte is fixed at 0, so bodies must stay below 65536 bytes.
  base::Bytes m = {type, 0, static_cast<uint8_t>(body.size() >> 8),
                   static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// lifetime, age_add, nonce "n", ticket "tkt", then the extensions.
base::Bytes NewSessionTicket(const base::Bytes& extensions) {
  base::Bytes body = {0, 0, 0, 60, 1, 2, 3, 4, 1, 'n', 0, 3, 't', 'k', 't'};
  body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  body.push_back(static_cast<uint8_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  return Message(4, body);
}

// AllowsEarlyData looks only for the type, 42, so the four bytes of data a ticket carries do not
// matter in the EncryptedExtensions test.
const base::Bytes kEarlyDataExt = {0, 42, 0, 4, 0xff, 0xff, 0xff, 0xff};

TEST(TLSMessagesTest, NewSessionTicket) {
  const base::Bytes with = NewSessionTicket(kEarlyDataExt);
  EXPECT_EQ(NewSessionTicketIdentity(with), (base::Bytes{'t', 'k', 't'}));
  EXPECT_TRUE(AllowsEarlyData(with));
  // The list is present but empty, so the answer comes from the search and not from a failed
  // parse.
  EXPECT_FALSE(AllowsEarlyData(NewSessionTicket({})));
  EXPECT_EQ(CompleteMessageLength(with), with.size());
}

TEST(TLSMessagesTest, EncryptedExtensions) {
  base::Bytes exts = {0, static_cast<uint8_t>(kEarlyDataExt.size())};
  exts.insert(exts.end(), kEarlyDataExt.begin(), kEarlyDataExt.end());
  EXPECT_TRUE(AllowsEarlyData(Message(8, exts)));
  EXPECT_FALSE(AllowsEarlyData(Message(8, {0, 0})));
  // The same bytes in another message type say nothing.
  EXPECT_FALSE(AllowsEarlyData(Message(2, exts)));
}

TEST(TLSMessagesTest, TruncatedMessagesReadAsAbsent) {
  const base::Bytes nst = NewSessionTicket(kEarlyDataExt);
  // The message has 29 bytes and its ticket ends at byte 19, so cuts from 19 on hold the whole
  // ticket and must still be refused for the length in the header. The cut of 0 covers the empty
  // span.
  for (size_t n = 0; n < nst.size(); ++n) {
    const base::ByteSpan cut = base::ByteSpan(nst).first(n);
    EXPECT_FALSE(CompleteMessageLength(cut)) << n;
    EXPECT_FALSE(NewSessionTicketIdentity(cut)) << n;
    EXPECT_FALSE(AllowsEarlyData(cut)) << n;
    EXPECT_FALSE(ClientHelloFirstPSKIdentity(cut)) << n;
  }
}

// A ClientHello (version, random, empty session ID, one suite, no compression) with `extensions`.
base::Bytes ClientHello(const base::Bytes& extensions) {
  base::Bytes body = {3, 3};
  body.resize(2 + 32);
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  body.push_back(static_cast<uint8_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  return Message(1, body);
}

base::Bytes Extension(uint16_t type, const base::Bytes& data) {
  // The high length byte is fixed at 0, so `data` may have at most 255 bytes.
  base::Bytes e = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0,
                   static_cast<uint8_t>(data.size())};
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

TEST(TLSMessagesTest, ClientHelloPSKIdentity) {
  // pre_shared_key: identities [ "id1" + age ], binders [ 32 bytes ]
  base::Bytes psk = {0, 9, 0, 3, 'i', 'd', '1', 0, 0, 0, 0, 0, 33, 32};
  // Adds the binder: the 33 above counts its length byte and these 32 bytes, as the 9 counts 2
  // length bytes, 3 of identity and 4 of age.
  psk.resize(psk.size() + 32);
  EXPECT_EQ(ClientHelloFirstPSKIdentity(ClientHello(Extension(41, psk))),
            (base::Bytes{'i', 'd', '1'}));
}

TEST(TLSMessagesTest, ClientHelloServerNameAndALPN) {
  // server_name: one host_name "example.org"; ALPN: "h3", "abc".
  const base::Bytes sni =
      Extension(0, {0, 14, 0, 0, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'});
  const base::Bytes alpn = Extension(16, {0, 7, 2, 'h', '3', 3, 'a', 'b', 'c'});
  base::Bytes both = sni;
  both.insert(both.end(), alpn.begin(), alpn.end());
  // The overlong ALPN list claims 9 bytes where 3 follow; the last message is refused for its type
  // before its body is read.
  const struct {
    const char* name;
    base::Bytes message;
    std::string server_name;
    std::vector<std::string> protos;
  } cases[] = {
      {"both", ClientHello(both), "example.org", {"h3", "abc"}},
      {"neither", ClientHello({}), "", {}},
      // A name of another type than host_name is not a host name.
      {"other name type", ClientHello(Extension(0, {0, 4, 1, 0, 1, 'x'})), "", {}},
      {"ALPN list longer than its extension",
       ClientHello(Extension(16, {0, 9, 2, 'h', '3'})),
       "",
       {}},
      {"not a ClientHello", Message(2, both), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientHelloServerName(c.message), c.server_name);
    EXPECT_EQ(ClientHelloALPN(c.message), c.protos);
  }
  const base::Bytes full = ClientHello(both);
  // The message has 80 bytes and the server name ends at byte 67, so the longest cuts contain it
  // complete.
  for (size_t n = 0; n < full.size(); ++n) {
    const base::ByteSpan cut = base::ByteSpan(full).first(n);
    EXPECT_EQ(ClientHelloServerName(cut), "") << n;
    EXPECT_TRUE(ClientHelloALPN(cut).empty()) << n;
  }
}

}  // namespace
}  // namespace quic::handshake
