/*
 * Exercises certificate creation and checking directly, without running a handshake. Certificates
 * come from a JSON file of vectors, from MakeCertificate with hand-picked extensions and validity,
 * or from NewIdentity, and go as DER to PubKeyFromRawCerts or to a config's VerifyPeerCertificate.
 * Accepted ones are compared with the expected public key or peer ID, refused ones by error
 * message or type, so rewording those errors breaks tests here. Validity is set relative to the
 * system clock, with margins of at least an hour.
 */
#include "p2p-stack/p2p/security/tls/crypto.h"

#include <gnutls/x509.h>

#include <chrono>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/network/errors.h"
#include "p2p-stack/multiformats/testing/test_files.h"
#include "p2p-stack/p2p/security/tls/testing/cert_builder.h"

namespace p2p::tls {
namespace {

namespace mt = p2p::multiformats::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An extension of nobody's.
constexpr const char* kOtherOID = "1.3.6.1.4.1.99999.1";

crypto::PrivKeyPtr NewNodeKey() {
  auto pair = crypto::GenerateEd25519Key(crypto::SecureRandom);
  EXPECT_TRUE(pair.has_value());
  return pair->priv;
}

// Runs a fixed set of certificates with known results through the raw DER path. A valid one must
// lead to the recorded peer ID, which covers key extraction and ID derivation together; the others
// must fail at the signature, not at an earlier step such as parsing.
TEST(PubKeyFromCertChainTest, PublishedCertificates) {
  const auto doc =
      nlohmann::json::parse(mt::ReadTestFile(mt::TestDataPath(__FILE__, "libp2p-tls-certs.json")));
  // Fixes the size of the set, since the loop below would pass without checking anything if the
  // array were empty.
  ASSERT_EQ(doc["vectors"].size(), 4u);
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto key = PubKeyFromRawCerts({mt::FromHex(v["certificate_der"].get<std::string>())});
    if (v["expected"] != "valid") {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Message(), "signature invalid");
      continue;
    }
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    auto id = peer::IDFromPublicKey(**key);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->String(), v["peer_id"].get<std::string>());
  }
}

// Table of chains with the outcome wanted for each. A certificate is in date and correctly bound
// to `node` except in the property its case names, so a refusal can be put down to that property.
TEST(PubKeyFromCertChainTest, RefusesWhatDoesNotProveAKey) {
  const auto node = NewNodeKey();
  const auto other = NewNodeKey();
  const base::WallTime now = std::chrono::system_clock::now();
  const auto signed_by = testing::SignedBy;
  // Our extension, and one this check knows nothing of.
  const auto with_other = [&](bool ours_critical, const char* oid, bool other_critical) {
    return [&node, ours_critical, oid, other_critical](base::ByteSpan spki) {
      auto exts = testing::SignedBy(*node, ours_critical)(spki);
      exts.push_back({.OID = oid, .Critical = other_critical, .Value = {0x30, 0x00}});
      return exts;
    };
  };
  const auto raw_extension = [](base::Bytes value) {
    return [value](base::ByteSpan) {
      return std::vector<SignedKeyExtension>{
          {.OID = std::string(kSignedKeyExtensionOID), .Critical = false, .Value = value}};
    };
  };
  const base::Bytes good = testing::MakeCertificate(signed_by(*node, false), now - 1h, now + 1h);
  // SEQUENCE { OCTET STRING "xx", OCTET STRING "" }: well-formed, but no serialised key.
  const base::Bytes not_a_key = {0x30, 0x06, 0x04, 0x02, 'x', 'x', 0x04, 0x00};

  struct Case {
    const char* name;
    std::vector<base::Bytes> chain;
    const char* error;  // a prefix of the error; null: accepted
  };
  // Criticality decides what an extra extension does: an unknown one passes when not critical and
  // fails when critical, even next to a valid key extension. The key extension itself may be
  // either. The value 04 01 announces one byte of content and ends there, so it cannot be decoded.
  const Case cases[] = {
      {"one good certificate", {good}, nullptr},
      {"extension marked critical",
       {testing::MakeCertificate(signed_by(*node, true), now - 1h, now + 1h)},
       nullptr},
      {"another extension, not critical",
       {testing::MakeCertificate(with_other(false, kOtherOID, false), now - 1h, now + 1h)},
       nullptr},
      {"a critical extension X.509 defines",
       {testing::MakeCertificate(with_other(true, "2.5.29.19", true), now - 1h, now + 1h)},
       nullptr},
      {"another critical extension",
       {testing::MakeCertificate(with_other(false, kOtherOID, true), now - 1h, now + 1h)},
       "certificate verification failed: "},
      {"ours and another critical",
       {testing::MakeCertificate(with_other(true, kOtherOID, true), now - 1h, now + 1h)},
       "certificate verification failed: "},
      {"empty chain", {}, "expected one certificates in the chain"},
      {"two certificates", {good, good}, "expected one certificates in the chain"},
      {"no extension",
       {testing::MakeCertificate([](base::ByteSpan) { return std::vector<SignedKeyExtension>{}; },
                                 now - 1h, now + 1h)},
       "expected certificate to contain the key extension"},
      {"expired",
       {testing::MakeCertificate(signed_by(*node, false), now - 2h, now - 1h)},
       "certificate verification failed: "},
      {"not yet valid",
       {testing::MakeCertificate(signed_by(*node, false), now + 1h, now + 2h)},
       "certificate verification failed: "},
      {"extension value not DER",
       {testing::MakeCertificate(raw_extension({0x04, 0x01}), now - 1h, now + 1h)},
       "unmarshalling signed certificate failed: "},
      {"extension key not a key",
       {testing::MakeCertificate(raw_extension(not_a_key), now - 1h, now + 1h)},
       "unmarshalling public key failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PubKeyFromRawCerts(c.chain);
    if (c.error == nullptr) {
      ASSERT_TRUE(key.has_value()) << key.error().Message();
      EXPECT_TRUE((*key)->Equals(*node->GetPublic()));
      continue;
    }
    ASSERT_FALSE(key.has_value());
    EXPECT_THAT(key.error().Message(), StartsWith(c.error));
  }
}

// MakeCertificate makes a new key pair on every call, so an extension signed for the first
// certificate covers a key the second does not have. It still decodes and holds a real node key,
// which leaves the signature as the step that refuses it.
TEST(PubKeyFromCertChainTest, SignatureOverAnotherCertificateKeyIsInvalid) {
  const auto node = NewNodeKey();
  const base::WallTime now = std::chrono::system_clock::now();
  // The extension of one certificate moved into another: it signs the wrong certificate key.
  SignedKeyExtension moved;
  (void)testing::MakeCertificate(
      [&](base::ByteSpan spki) {
        moved = GenerateSignedExtension(*node, spki).value();
        return std::vector<SignedKeyExtension>{moved};
      },
      now - 1h, now + 1h);
  auto key = PubKeyFromRawCerts({testing::MakeCertificate(
      [&](base::ByteSpan) { return std::vector<SignedKeyExtension>{moved}; }, now - 1h, now + 1h)});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "signature invalid");
}

TEST(NewIdentityTest, GeneratedCertificate) {
  const auto node = NewNodeKey();
  const auto before = std::chrono::system_clock::now();
  auto identity = NewIdentity(*node);
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  const auto after = std::chrono::system_clock::now();
  const base::Bytes der = testing::IdentityCertificate(*identity);
  auto crt = ParseCertificate(der);
  ASSERT_TRUE(crt.has_value());

  const auto to_time = [](base::WallTime t) { return std::chrono::system_clock::to_time_t(t); };
  const time_t not_before = gnutls_x509_crt_get_activation_time(crt->get());
  const time_t not_after = gnutls_x509_crt_get_expiration_time(crt->get());
  EXPECT_GE(not_before, to_time(before - 1h));
  EXPECT_LE(not_before, to_time(after - 1h));
  EXPECT_GE(not_after, to_time(before + std::chrono::hours(876'000)));
  EXPECT_LE(not_after, to_time(after + std::chrono::hours(876'000)));

  uint8_t serial[16];
  size_t serial_size = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt->get(), serial, &serial_size), 0);
  ASSERT_LE(serial_size, 8u);
  // A value below 2^62 has the two top bits of 64 clear, so an eight-byte serial starts below
  // 0x40; 3f ff ff ff ff ff ff ff is the largest that passes. A shorter one is below the bound
  // already.
  if (serial_size == 8) {
    EXPECT_LT(serial[0], 0x40) << "serial number not below 2^62";
  }

  char oid[128];
  size_t oid_size = sizeof oid;
  unsigned critical = 1;
  ASSERT_EQ(gnutls_x509_crt_get_extension_info(crt->get(), 0, oid, &oid_size, &critical), 0);
  EXPECT_EQ(std::string_view(oid), kSignedKeyExtensionOID);
  EXPECT_EQ(critical, 0u);
  // The previous call overwrote the size with the length of the OID it found, so the capacity must
  // be restored. Index 1 then has to be out of range, which proves the extension at index 0 is the
  // sole one.
  oid_size = sizeof oid;
  EXPECT_EQ(gnutls_x509_crt_get_extension_info(crt->get(), 1, oid, &oid_size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
      << "more than the one extension";

  auto key = PubKeyFromRawCerts({der});
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_TRUE((*key)->Equals(*node->GetPublic()));

  const auto& config = identity->BaseConfig();
  EXPECT_EQ(config.NextProtos, std::vector<std::string>{"libp2p"});
  EXPECT_TRUE(config.SessionTicketsDisabled);
  EXPECT_TRUE(config.RequireClientCertificate);
  // Even the identity's own valid certificate is refused here, so a config that skipped
  // ConfigForPeer cannot pass a check by accident.
  auto refused = config.VerifyPeerCertificate({der});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "tls config not specialized for peer");
}

// What other TLS tools make of a generated certificate: certtool's reading of the validity,
// serial number and extension, and openssl's of the extension's DER.
TEST(NewIdentityTest, OtherToolsReadTheGeneratedCertificate) {
  for (const char* tool : {"certtool", "openssl"}) {
    ASSERT_NE(base::testing::FindProgram(tool), "") << tool << " missing: run scripts/setup";
  }
  const auto node = NewNodeKey();
  auto identity = NewIdentity(*node);
  ASSERT_TRUE(identity.has_value());
  base::testing::TempDir dir;
  const base::Bytes der = testing::IdentityCertificate(*identity);
  const std::string cert_path = dir.WriteFile("cert.der", std::string(der.begin(), der.end()));
  auto info = base::testing::RunCommand(
      {"certtool", "--certificate-info", "--inder", "--infile", cert_path});
  ASSERT_TRUE(info.has_value()) << info.error().Message();

  const int year_now = std::chrono::year_month_day(
                           std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()))
                           .year()
                           .
                           operator int();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*info, m, std::regex(R"(Not After: .* (\d{4})\n)"))) << *info;
  // 876,000 hours are 99.9 years.
  EXPECT_GE(std::stoi(m[1]), year_now + 99);
  // A century holds 24 or 25 leap days, so the end falls that many days short of the same day 100
  // years on. A run in early January therefore ends in December, 99 years ahead; a run in June
  // ends 100 ahead.
  EXPECT_LE(std::stoi(m[1]), year_now + 100);
  EXPECT_TRUE(std::regex_search(*info, std::regex(R"(Not Before: )"))) << *info;
  ASSERT_TRUE(std::regex_search(*info, m, std::regex(R"(Serial Number \(hex\): ([0-9a-f]+))")));
  EXPECT_LT(std::stoull(m[1], nullptr, 16), uint64_t{1} << 62);
  // `[^]` matches newlines too, which `.` does not, so the lazy `[^]*?` runs across lines from the
  // extension's heading to the first hexdump after it.
  ASSERT_TRUE(std::regex_search(
      *info, m,
      std::regex(R"(1\.3\.6\.1\.4\.1\.53594\.1\.1 \(not critical\):[^]*?Hexdump: ([0-9a-f]+))")))
      << *info;

  const std::string hex = m[1];
  std::string ext;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    ext.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  const std::string ext_path = dir.WriteFile("ext.der", ext);
  auto parsed =
      base::testing::RunCommand({"openssl", "asn1parse", "-inform", "DER", "-in", ext_path});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_TRUE(std::regex_search(*parsed, std::regex(R"(^ +0:.*cons: SEQUENCE)"))) << *parsed;
  // The two strings are the serialised node key and the signature. A default-constructed iterator
  // marks the end, so the distance is the number of matches.
  const std::regex octet("prim: OCTET STRING");
  EXPECT_EQ(std::distance(std::sregex_iterator(parsed->begin(), parsed->end(), octet),
                          std::sregex_iterator()),
            2)
      << *parsed;
}

TEST(NewIdentityTest, EachIdentityHasItsOwnCertificateKey) {
  const auto node = NewNodeKey();
  auto a = NewIdentity(*node);
  auto b = NewIdentity(*node);
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto spki = [](const Identity& id) {
    // The parsed certificate is a temporary that lives until the end of this full expression, long
    // enough for the call that reads through get(). Keeping the bare handle in a variable would
    // leave it dangling.
    return CertificatePublicKeyDer(ParseCertificate(testing::IdentityCertificate(id))->get());
  };
  EXPECT_NE(spki(*a).value(), spki(*b).value());
}

// The template's validity has already ended, so the refusal at the end shows that its times
// reached the certificate; creating the identity succeeds all the same.
TEST(NewIdentityTest, TemplateReplacesTheGeneratedOne) {
  const auto node = NewNodeKey();
  const base::WallTime now = std::chrono::system_clock::now();
  auto identity = NewIdentity(*node, {WithCertTemplate({.SerialNumber = 0x80,
                                                        .SubjectSerialNumber = "7",
                                                        .NotBefore = now - 3h,
                                                        .NotAfter = now - 2h})});
  ASSERT_TRUE(identity.has_value()) << identity.error().Message();
  const base::Bytes der = testing::IdentityCertificate(*identity);
  auto crt = ParseCertificate(der);
  uint8_t serial[16];
  size_t serial_size = sizeof serial;
  ASSERT_EQ(gnutls_x509_crt_get_serial(crt->get(), serial, &serial_size), 0);
  // DER integers are signed: 0x80 alone has its top bit set and would read as negative, so a zero
  // byte goes in front.
  EXPECT_EQ(mt::ToHex(base::ByteSpan(serial, serial_size)), "0080");
  auto key = PubKeyFromRawCerts({der});
  ASSERT_FALSE(key.has_value());
  EXPECT_THAT(key.error().Message(), StartsWith("certificate verification failed: "));
}

// Calls the check by hand, as a handshake would, and looks at what reaches the key queue in three
// situations: a peer that fits, a peer with a valid certificate but another ID, and bytes that are
// no certificate.
TEST(ConfigForPeerTest, CheckHandsOverTheKeyOrRefusesTheWrongPeer) {
  const auto node = NewNodeKey();
  const auto dialled = NewNodeKey();
  auto identity = NewIdentity(*node);
  ASSERT_TRUE(identity.has_value());
  const base::Bytes der = testing::IdentityCertificate(*identity);
  const peer::ID node_id = peer::IDFromPrivateKey(*node).value();
  const peer::ID dialled_id = peer::IDFromPrivateKey(*dialled).value();

  for (const peer::ID& expected : {peer::ID(), node_id}) {
    SCOPED_TRACE(expected.String());
    // A new config per round, because the check closes its queue and so serves one handshake.
    PeerConfig pc = identity->ConfigForPeer(expected);
    ASSERT_TRUE(pc.Config.VerifyPeerCertificate({der}).has_value());
    // Closing does not discard what is queued: the check has already closed the queue, yet the key
    // can still be popped.
    auto key = pc.Keys->TryPop();
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE((*key)->Equals(*node->GetPublic()));
    EXPECT_TRUE(pc.Keys->IsClosed());
  }

  PeerConfig pc = identity->ConfigForPeer(dialled_id);
  auto refused = pc.Config.VerifyPeerCertificate({der});
  ASSERT_FALSE(refused.has_value());
  const auto* mismatch = refused.error().As<network::ErrPeerIDMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->Expected, dialled_id);
  EXPECT_EQ(mismatch->Actual, node_id);
  EXPECT_FALSE(pc.Keys->TryPop().has_value()) << "a refused peer's key was handed over";
  EXPECT_TRUE(pc.Keys->IsClosed());

  PeerConfig garbage = identity->ConfigForPeer({});
  // 30 00 is an empty SEQUENCE, well-formed DER but no certificate. The queue must close on this
  // early failure too, or a reader waiting for the key would wait on.
  auto bad = garbage.Config.VerifyPeerCertificate({base::Bytes{0x30, 0x00}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("malformed certificate"));
  EXPECT_TRUE(garbage.Keys->IsClosed());
}

}  // namespace
}  // namespace p2p::tls
