#include "quic/internal/handshake/tls_messages.h"

#include <gtest/gtest.h>

namespace quic::handshake {
namespace {

base::Bytes Message(uint8_t type, const base::Bytes& body) {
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

const base::Bytes kEarlyDataExt = {0, 42, 0, 4, 0xff, 0xff, 0xff, 0xff};

TEST(TLSMessagesTest, NewSessionTicket) {
  const base::Bytes with = NewSessionTicket(kEarlyDataExt);
  EXPECT_EQ(NewSessionTicketIdentity(with), (base::Bytes{'t', 'k', 't'}));
  EXPECT_TRUE(AllowsEarlyData(with));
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
  for (size_t n = 0; n < nst.size(); ++n) {
    const base::ByteSpan cut = base::ByteSpan(nst).first(n);
    EXPECT_FALSE(CompleteMessageLength(cut)) << n;
    EXPECT_FALSE(NewSessionTicketIdentity(cut)) << n;
    EXPECT_FALSE(AllowsEarlyData(cut)) << n;
    EXPECT_FALSE(ClientHelloFirstPSKIdentity(cut)) << n;
  }
}

TEST(TLSMessagesTest, ClientHelloPSKIdentity) {
  base::Bytes body = {3, 3};
  body.resize(2 + 32);
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  // pre_shared_key: identities [ "id1" + age ], binders [ 32 bytes ]
  base::Bytes psk = {0, 9, 0, 3, 'i', 'd', '1', 0, 0, 0, 0, 0, 33, 32};
  psk.resize(psk.size() + 32);
  base::Bytes exts = {0, 41, 0, static_cast<uint8_t>(psk.size())};
  exts.insert(exts.end(), psk.begin(), psk.end());
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(exts.size()));
  body.insert(body.end(), exts.begin(), exts.end());
  EXPECT_EQ(ClientHelloFirstPSKIdentity(Message(1, body)), (base::Bytes{'i', 'd', '1'}));
}

}  // namespace
}  // namespace quic::handshake
