/*
 * Checks the WebTransport address functions and the early-data handlers, mostly through tables of
 * address texts and expected results. Expected addresses are parsed and compared as addresses
 * where the printed form of a certhash might differ, and compared as text where the exact spelling
 * matters. Certhashes are made from filled digests, so no real certificate is needed. The last
 * test covers decoding certhashes from the handshake record and the two kinds of handler.
 */
#include "p2p-stack/p2p/transport/webtransport/multiaddr.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/testing/assert_ok.h"
#include "base/unique_fd.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/multiformats/multibase.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/p2p/transport/webtransport/early_data.h"

namespace p2p::webtransport {
namespace {

using multiaddr::Multiaddr;

// For texts that must parse. Tests of refused texts call Multiaddr::Parse themselves and look at
// its error.
Multiaddr Addr(std::string_view text) { return Multiaddr::Parse(text).value(); }

// As long as a SHA-256 digest; different fill values keep the hashes of one test apart.
base::Bytes Digest(uint8_t fill) { return base::Bytes(32, fill); }

// Builds the text form of a certhash in the reverse order of ExtractCertHashes: first the
// multihash around the digest, then the multibase text around that.
std::string CertHashText(multiformats::Encoding encoding, uint64_t code, const base::Bytes& d) {
  return multiformats::MultibaseEncode(encoding, multiformats::EncodeMultihash(code, d));
}

TEST(WebtransportAddrTest, WalkCountsCertHashesAfterWebtransport) {
  const std::string h1 = CertHashText(multiformats::Encoding::kBase58Btc, 0x12, Digest(1));
  const std::string h2 = CertHashText(multiformats::Encoding::kBase58Btc, 0x12, Digest(2));
  // The rows cover a certhash before webtransport, which does not count; a walk that never
  // completes; and a foreign or repeated component in between, which is skipped. With
  // /quic-v1/certhash/h1/webtransport/certhash/h2 the count is therefore 1.
  struct Case {
    std::string addr;
    bool is_webtransport;
    size_t certhashes;
  } cases[] = {
      {"/ip4/192.0.2.1/udp/4001/quic-v1/webtransport", true, 0},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/webtransport/certhash/" + h1 + "/certhash/" + h2, true, 2},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/certhash/" + h1 + "/webtransport/certhash/" + h2, true, 1},
      {"/ip4/192.0.2.1/udp/4001/quic-v1", false, 0},
      {"/ip4/192.0.2.1/tcp/4001/webtransport", false, 0},
      {"/ip4/192.0.2.1/udp/1/quic/quic-v1/webtransport", true, 0},
      {"/ip4/192.0.2.1/udp/1/udp/2/quic-v1/webtransport", true, 0},
  };
  for (const Case& c : cases) {
    const WebtransportAddrKind kind = IsWebtransportMultiaddr(Addr(c.addr));
    EXPECT_EQ(kind.is_webtransport, c.is_webtransport) << c.addr;
    EXPECT_EQ(kind.certhashes, c.certhashes) << c.addr;
  }
}

TEST(WebtransportAddrTest, CertHashesReadInAnyMultibaseAndWrittenAsSha256) {
  const base::Bytes digest = Digest(0xab);
  auto component = AddrComponentForCert(digest);
  ASSERT_OK(component);
  // The address codec keeps the binary multihash and prints it in a form of its own choosing.
  EXPECT_EQ(component->Components()[0].RawValue(),
            multiformats::EncodeMultihash(multiformats::kSha2_256, digest));
  // Address equality also proves that the function writes code 0x12, as the expected text is built
  // with it.
  EXPECT_EQ(*component,
            Addr("/certhash/" + CertHashText(multiformats::Encoding::kBase58Btc, 0x12, digest)));

  // Differs from the first certhash in both multibase and hash code, so the test fails if the
  // reader assumes either one. The digest is 32 bytes here too, as its length is taken from the
  // multihash.
  const std::string base32 = CertHashText(multiformats::Encoding::kBase32, 0x13, Digest(7));
  const Multiaddr addr = Addr("/ip4/192.0.2.1/udp/1/quic-v1/webtransport")
                             .Encapsulate(*component)
                             .Encapsulate(Addr("/certhash/" + base32));
  auto hashes = ExtractCertHashes(addr);
  ASSERT_OK(hashes);
  // The order must be that of the address, and each code must survive, because VerifyRawCerts
  // compares the code along with the digest.
  EXPECT_EQ(*hashes, (std::vector<CertHash>{{.code = 0x12, .digest = digest},
                                            {.code = 0x13, .digest = Digest(7)}}));
  // An address without certhashes is an empty list and not an error.
  auto none = ExtractCertHashes(Addr("/ip4/192.0.2.1/udp/1/quic-v1/webtransport"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// The address codec checks certhashes as it parses, so a bad one never reaches a dial.
TEST(WebtransportAddrTest, BadCertHashesMakeNoAddress) {
  // The multihash announces 0x20, that is 32, digest bytes but carries only one. The multibase
  // layer is valid, so the refusal has to come from the multihash check.
  const std::string not_multihash =
      multiformats::MultibaseEncode(multiformats::Encoding::kBase58Btc, base::Bytes{0x12, 0x20, 1});
  for (const std::string& certhash : {std::string("!notmultibase"), not_multihash}) {
    auto addr = Multiaddr::Parse("/ip4/192.0.2.1/udp/1/quic-v1/webtransport/certhash/" + certhash);
    ASSERT_FALSE(addr.has_value()) << certhash;
    // The message has to name the component that was refused, not just say that parsing failed.
    EXPECT_NE(addr.error().Message().find(": certhash: "), std::string::npos) << addr.error();
  }
}

TEST(WebtransportAddrTest, SNIInsertedAfterQuicForDnsNames) {
  const std::string h = CertHashText(multiformats::Encoding::kBase58Btc, 0x12, Digest(3));
  // The rows cover insertion between quic-v1 and webtransport, several DNS names, an sni that is
  // already there and stays although it differs from the DNS name, and an IP address, which gets
  // none.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/dns4/example.com/udp/443/quic-v1/webtransport/certhash/" + h,
       "/dns4/example.com/udp/443/quic-v1/sni/example.com/webtransport/certhash/" + h},
      // The last DNS name counts.
      {"/dns/a.example/dns6/b.example/udp/443/quic-v1/webtransport",
       "/dns/a.example/dns6/b.example/udp/443/quic-v1/sni/b.example/webtransport"},
      {"/dns4/example.com/udp/443/quic-v1/sni/other.example/webtransport",
       "/dns4/example.com/udp/443/quic-v1/sni/other.example/webtransport"},
      {"/ip4/192.0.2.1/udp/443/quic-v1/webtransport",
       "/ip4/192.0.2.1/udp/443/quic-v1/webtransport"},
  };
  for (const Case& c : cases) {
    auto out = AddSNI(Addr(c.in));
    ASSERT_OK(out);
    EXPECT_EQ(*out, Addr(c.out)) << c.in;
  }
  // With a DNS name to insert but no quic-v1 to put it after, the call fails instead of returning
  // the address unchanged.
  auto no_quic = AddSNI(Addr("/dns4/a.example/udp/443/webtransport"));
  ASSERT_FALSE(no_quic.has_value());
  EXPECT_EQ(no_quic.error().Message(),
            "no quic component found in /dns4/a.example/udp/443/webtransport");
}

// The DNS name comes first in the address and c.example last, so neither "first name seen" nor
// "last sni" would give the expected b.example.
TEST(WebtransportAddrTest, ExtractSNIPrefersTheFirstSniComponent) {
  const ServerName sni =
      ExtractSNI(Addr("/dns4/a.example/udp/1/quic-v1/sni/b.example/sni/c.example/webtransport"));
  EXPECT_EQ(sni.name, "b.example");
  EXPECT_TRUE(sni.from_sni);
  const ServerName none = ExtractSNI(Addr("/ip4/192.0.2.1/udp/1/quic-v1/webtransport"));
  EXPECT_EQ(none.name, "");
  EXPECT_FALSE(none.from_sni);
}

TEST(WebtransportAddrTest, HostPortTexts) {
  // An IPv6 row checks that the brackets are removed and do not show up in the address. The
  // example.com row shows that host names are refused and not resolved.
  struct Case {
    std::string text;
    std::string addr;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"[2001:db8::1]:4001", "/ip6/2001:db8::1/udp/4001/quic-v1/webtransport", ""},
      {"192.0.2.1:4001", "/ip4/192.0.2.1/udp/4001/quic-v1/webtransport", ""},
      {"example.com:4001", "", "failed to parse IP"},
      {"192.0.2.1:99999999999", "", "port \"99999999999\" out of range"},
      {"192.0.2.1:x", "", "port \"x\" is not a number"},
      {"192.0.2.1", "", "address 192.0.2.1: missing port in address"},
  };
  for (const Case& c : cases) {
    auto addr = StringToWebtransportMultiaddr(c.text);
    // The empty address marks a failing row, whose exact message is compared so that each row
    // proves which step refused it.
    if (c.addr.empty()) {
      ASSERT_FALSE(addr.has_value()) << c.text;
      EXPECT_EQ(addr.error().Message(), c.error);
    } else {
      ASSERT_OK(addr);
      EXPECT_EQ(addr->String(), c.addr);
    }
  }
  // A port beyond UDP's range is refused by the address codec, never wrapped around.
  EXPECT_FALSE(StringToWebtransportMultiaddr("192.0.2.1:70000").has_value());
  // Both -1 and 70000 fit the 32-bit integer of ParsePort, unlike 99999999999 above, so these two
  // get past it and fail in the conversion.
  EXPECT_FALSE(StringToWebtransportMultiaddr("192.0.2.1:-1").has_value());
}

// The TCP address converts without trouble and is refused only for lacking a udp component, which
// the exact message shows.
TEST(WebtransportAddrTest, SocketAddressesMustBeUdp) {
  auto udp = ToWebtransportMultiaddr({.Network = "udp", .Address = "192.0.2.1:4001"});
  ASSERT_OK(udp);
  EXPECT_EQ(udp->String(), "/ip4/192.0.2.1/udp/4001/quic-v1/webtransport");
  auto tcp = ToWebtransportMultiaddr({.Network = "tcp", .Address = "192.0.2.1:4001"});
  ASSERT_FALSE(tcp.has_value());
  EXPECT_EQ(tcp.error().Message(), "not a UDP address");
}

// Follows one record through the early-data code: its hashes are decoded, then a sender returns it
// from Send and a receiver passes it to its callback.
TEST(WebtransportEarlyDataTest, HashesDecodeAndHandlersEitherSendOrReceive) {
  noise::pb::NoiseExtensions ext;
  ext.add_webtransport_certhashes(base::AsString(multiformats::EncodeMultihash(0x12, Digest(9))));
  auto decoded = DecodeCertHashesFromProtobuf(ext.webtransport_certhashes());
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, (std::vector<CertHash>{{.code = 0x12, .digest = Digest(9)}}));

  // Announces 32 digest bytes and has the five of "short". One bad entry fails the whole list,
  // although the entry before it is valid.
  ext.add_webtransport_certhashes("\x12\x20short");
  auto bad = DecodeCertHashesFromProtobuf(ext.webtransport_certhashes());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to decode hash: ")) << bad.error();

  int fds[2];
  // The handlers take a connection argument, so a real socket is supplied. Its other end is closed
  // at once, as nothing here needs a peer to answer.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  network::testing::SocketConn conn(base::UniqueFd(fds[0]), {}, {});
  const base::Context ctx = base::Background();
  EarlyDataHandler sender = NewEarlyDataSender(ext);
  auto sent = sender.Send(ctx, conn, peer::ID());
  ASSERT_TRUE(sent.has_value());
  // Both hashes come back, including the malformed one: a sender passes its record on without
  // decoding it.
  EXPECT_EQ(sent->webtransport_certhashes_size(), 2);
  // A sender accepts even a missing record, while the receiver below leaves that decision to its
  // callback.
  EXPECT_TRUE(sender.Received(ctx, conn, nullptr).has_value());

  int calls = 0;
  // The callback holds a reference to calls, which is declared first and so outlives the receiver.
  EarlyDataHandler receiver =
      NewEarlyDataReceiver([&](const noise::pb::NoiseExtensions* got) -> base::Result<void> {
        ++calls;
        if (got == nullptr) return std::unexpected(base::Error("no early data"));
        return {};
      });
  EXPECT_FALSE(receiver.Send(ctx, conn, peer::ID()).has_value());
  EXPECT_TRUE(receiver.Received(ctx, conn, &ext).has_value());
  auto refused = receiver.Received(ctx, conn, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "no early data");
  // Two calls to Received gave two calls of the callback, the null record included, and Send gave
  // none.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace p2p::webtransport
