/*
 * Tests the certificate roller on a manual clock fixed at the start of 2026, and the deterministic
 * byte reader on its own. A FakeKey supplies the public bytes that set the grid offset, and the
 * fixture's Start waits until the roller has armed its timer before a test moves the clock. Rolls
 * then happen on the roller's own task, so tests poll with Eventually before checking the served
 * window, the hash list and the log. Further tests compare certificates from two managers and pass
 * one to OpenSSL.
 */
#include "p2p-stack/p2p/transport/webtransport/cert_manager.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "base/testing/assert_ok.h"
#include "base/testing/command.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "p2p-stack/log/testing/log_capture.h"
#include "p2p-stack/multiformats/multihash.h"
#include "p2p-stack/p2p/security/tls/certificate.h"
#include "p2p-stack/p2p/transport/webtransport/deterministic_reader.h"
#include "p2p-stack/p2p/transport/webtransport/verify.h"

namespace p2p::webtransport {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// The windows and delays expected below are worked out from this instant, so changing it means
// recomputing them.
const base::WallTime kNewYear = sys_days(year(2026) / 1 / 1);

// A node key whose raw forms a test chooses; its private raw form fails while `fail_raw` > 0
// (each failure counts it down).
class FakeKey final : public crypto::PrivKey {
 public:
  // The raw form is what matters here, since Init reads the offset from its first two bytes;
  // Verify is a stub that rejects everything.
  class Pub final : public crypto::PubKey {
   public:
    explicit Pub(base::Bytes raw) : raw_(std::move(raw)) {}
    bool Equals(const Key& other) const override { return crypto::BasicEquals(*this, other); }
    base::Result<base::Bytes> Raw() const override { return raw_; }
    crypto::KeyType Type() const override { return crypto::KeyType::Ed25519; }
    base::Result<bool> Verify(base::ByteSpan, base::ByteSpan) const override { return false; }

   private:
    base::Bytes raw_;
  };

  // pub0 is the low byte and pub1 the high byte of the offset in minutes. The private raw form is
  // the same 64 bytes for every FakeKey.
  FakeKey(uint8_t pub0, uint8_t pub1)
      : pub_(std::make_shared<Pub>(base::Bytes{pub0, pub1, 7, 7})), raw_(64, 0x5a) {}
  bool Equals(const Key& other) const override { return crypto::BasicEquals(*this, other); }
  base::Result<base::Bytes> Raw() const override {
    if (fail_raw.load() > 0) {
      fail_raw.fetch_sub(1);
      return std::unexpected(base::Error("key unavailable"));
    }
    return raw_;
  }
  crypto::KeyType Type() const override { return crypto::KeyType::Ed25519; }
  std::shared_ptr<const crypto::PubKey> GetPublic() const override { return pub_; }
  base::Result<base::Bytes> Sign(base::ByteSpan) const override { return base::Bytes{}; }

  // Atomic because the test sets it while the roller may be reading it, and mutable because Raw()
  // is const.
  mutable std::atomic<int> fail_raw{0};

 private:
  std::shared_ptr<const Pub> pub_;
  base::Bytes raw_;
};

// The DER certificate a TLS configuration serves.
base::Bytes ServedDer(const ::quic::handshake::TLSConfig& config) {
  // GnuTLS points der at memory owned by the credentials, so the bytes are copied out and der is
  // not freed.
  gnutls_datum_t der{};
  EXPECT_EQ(gnutls_certificate_get_crt_raw(config.Certificates.get(), 0, 0, &der), 0);
  return base::Bytes(der.data, der.data + der.size);
}

// Equality and the stream operator let EXPECT_EQ compare whole windows and print both ends when
// they differ.
struct Window {
  base::WallTime not_before;
  base::WallTime not_after;
  friend bool operator==(const Window&, const Window&) = default;
};
std::ostream& operator<<(std::ostream& os, const Window& w) {
  return os << TimeString(w.not_before) << " to " << TimeString(w.not_after);
}

Window ServedWindow(const CertManager& manager) {
  auto crt = tls::ParseCertificate(ServedDer(manager.GetConfig()));
  EXPECT_TRUE(crt.has_value());
  // A parse failure is already recorded above; the empty window just avoids dereferencing a
  // missing certificate.
  if (!crt) return {};
  return {std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt->get())),
          std::chrono::system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt->get()))};
}

size_t CertHashComponents(const multiaddr::Multiaddr& addr) {
  return static_cast<size_t>(std::ranges::count_if(
      addr.Components(), [](const auto& c) { return c.Code() == multiaddr::kCertHash; }));
}

// Managers are locals of the test bodies, so they are closed before clock_, which their rollers
// use, is destroyed.
class CertManagerTest : public ::testing::Test {
 protected:
  CertManagerTest() { clock_.SetWall(kNewYear); }

  // Returns null after recording a failure, so callers assert on the pointer before using it.
  std::unique_ptr<CertManager> Start(std::shared_ptr<FakeKey> key) {
    auto manager = CertManager::New(std::move(key), clock_);
    EXPECT_TRUE(manager.has_value()) << manager.error();
    if (!manager) return nullptr;
    // The roller has armed its timer.
    EXPECT_TRUE(clock_.AwaitTimers(1, 10s));
    return std::move(*manager);
  }
  size_t HashCount(const CertManager& m) const { return m.SerializedCertHashes()->size(); }

  p2p::log::testing::LogCapture logs_;
  base::ManualClock clock_;
};

// The first three cases sit just after, on and just before a grid line. In the fourth, three
// periods and one minute less the two-minute offset is a minute short of three periods, so two
// count and the start is two periods plus two minutes.
TEST(CertGridTest, BucketStartsOnTheShiftedGrid) {
  const base::WallTime epoch{};
  struct Case {
    base::WallTime t;
    base::Duration offset;
    base::WallTime start;
  } cases[] = {
      {epoch + kCertPeriod + 5ms, 0min, epoch + kCertPeriod},
      {epoch + kCertPeriod, 0min, epoch + kCertPeriod},
      {epoch + kCertPeriod - 1ms, 0min, epoch},
      {epoch + 3 * kCertPeriod + 1min, 2min, epoch + 2 * kCertPeriod + 2min},
      // Division toward zero: an instant before the offset belongs to the period after it.
      {epoch + 1min, 2min, epoch + 2min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetCurrentBucketStartTime(c.t, c.offset), c.start) << TimeString(c.t);
  }
}

// Offset 0 gives a start 249 hours before 2025-12-31 23:00, the instant Init looks up. The second
// case shifts the grid by 5,055 minutes, or 84 hours 15 minutes, which moves the start from
// 2025-12-21 14:00 to 2025-12-25 02:15.
TEST_F(CertManagerTest, WindowsFollowTheKeysOffset) {
  struct Case {
    uint8_t pub0, pub1;
    Window current;
  } cases[] = {
      {0x00, 0x00, {sys_days(year(2025) / 12 / 21) + 14h, sys_days(year(2026) / 1 / 4) + 14h}},
      // 65,535 minutes, less 14 days: 5,055 minutes.
      {0xff,
       0xff,
       {sys_days(year(2025) / 12 / 25) + 2h + 15min, sys_days(year(2026) / 1 / 8) + 2h + 15min}},
  };
  for (const Case& c : cases) {
    auto manager = Start(std::make_shared<FakeKey>(c.pub0, c.pub1));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(ServedWindow(*manager), c.current) << int(c.pub0);
  }
}

TEST_F(CertManagerTest, RollsAnHourBeforeTheCurrentCertificateEnds) {
  auto manager = Start(std::make_shared<FakeKey>(0, 0));
  ASSERT_NE(manager, nullptr);
  // Current and next; there is no previous certificate before the first roll.
  EXPECT_EQ(HashCount(*manager), 2U);
  EXPECT_EQ(CertHashComponents(manager->AddrComponent()), 2U);
  const auto first_hashes = manager->SerializedCertHashes();
  const std::vector<log::Entry> entries = logs_.Entries();
  const auto setting = std::ranges::find(entries, "setting timer", &log::Entry::message);
  ASSERT_NE(setting, entries.end());
  // The window ends 2026-01-04 14:00, so an hour earlier is 3 days and 13 hours after New Year, or
  // 85 hours.
  EXPECT_EQ(setting->fields, (std::vector<log::Field>{{"duration", "85h0m0s"}}));

  // 2026-01-04 13:00 UTC.
  clock_.Advance(85h - 1ns);
  // One nanosecond short of the deadline nothing may have changed.
  EXPECT_EQ(HashCount(*manager), 2U);
  clock_.Advance(1ns);
  ASSERT_TRUE(base::testing::Eventually([&] { return HashCount(*manager) == 3; }));
  EXPECT_EQ(ServedWindow(*manager),
            (Window{sys_days(year(2026) / 1 / 4) + 12h, sys_days(year(2026) / 1 / 18) + 12h}));
  // The previous certificate stays in the hash list but is dropped from the address.
  EXPECT_EQ(CertHashComponents(manager->AddrComponent()), 2U);
  // Handed-out lists stay as they were; the old current certificate is now the last one.
  EXPECT_EQ(first_hashes->size(), 2U);
  // The new list runs last, current, next, so its first two entries must equal the old current and
  // next.
  EXPECT_EQ((*manager->SerializedCertHashes())[0], (*first_hashes)[0]);
  EXPECT_EQ((*manager->SerializedCertHashes())[1], (*first_hashes)[1]);
  ASSERT_TRUE(base::testing::Eventually([&] { return logs_.Contains("rolling certificates"); }));
  for (const log::Entry& e : logs_.Entries()) {
    if (e.message == "rolling certificates") {
      // The new window ends 2026-01-18 12:00; from 2026-01-04 13:00 to an hour before that end is
      // 334 hours, exactly one period.
      EXPECT_EQ(e.fields, (std::vector<log::Field>{{"next", "334h0m0s"}}));
    }
  }
}

TEST_F(CertManagerTest, CatchesUpStepByStepAfterALateWakeUp) {
  auto manager = Start(std::make_shared<FakeKey>(0, 0));
  ASSERT_NE(manager, nullptr);
  clock_.Advance(30 * 24h);
  const base::WallTime now = kNewYear + 30 * 24h;
  // The lock is released between the two rolls, so a reader can see the middle window, 2026-01-04
  // 12:00 to 2026-01-18 12:00. Polling continues until the served certificate has more than an
  // hour left.
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return ServedWindow(*manager).not_after - kClockSkewAllowance > now; }));
  // 2026-01-31 00:00 lies more than an hour before the end of the window of 2026-01-18 10:00 to
  // 2026-02-01 10:00: two rolls, one at a time.
  EXPECT_EQ(ServedWindow(*manager),
            (Window{sys_days(year(2026) / 1 / 18) + 10h, sys_days(year(2026) / 2 / 1) + 10h}));
  // An armed timer shows the roller has settled: the next deadline, 2026-02-01 09:00, is still 33
  // hours away.
  ASSERT_TRUE(clock_.AwaitTimers(1, 10s));
  EXPECT_EQ(logs_.Count("rolling certificates"), 2U);
  EXPECT_EQ(HashCount(*manager), 3U);
}

TEST_F(CertManagerTest, FailedRollIsLoggedAndRetriedAtOnce) {
  auto key = std::make_shared<FakeKey>(0, 0);
  auto manager = Start(key);
  ASSERT_NE(manager, nullptr);
  // Set after Start, so that the certificates made in New succeed and the failures fall on the
  // roller.
  key->fail_raw = 3;
  clock_.Advance(85h);
  ASSERT_TRUE(base::testing::Eventually([&] { return HashCount(*manager) == 3; }));
  // Each failed attempt uses up one count while the deadline stays in the past, so three failures
  // are logged and the fourth attempt rolls without the clock moving again.
  EXPECT_EQ(logs_.Count("rolling config failed"), 3U);
  for (const log::Entry& e : logs_.Entries()) {
    if (e.message == "rolling config failed") {
      EXPECT_EQ(e.fields, (std::vector<log::Field>{{"error", "key unavailable"}}));
    }
  }
  // The failed attempts must not skip a certificate: the one served is the direct successor of the
  // first.
  EXPECT_EQ(ServedWindow(*manager).not_before, sys_days(year(2026) / 1 / 4) + 12h);
}

TEST_F(CertManagerTest, CloseStopsPendingRolls) {
  auto manager = Start(std::make_shared<FakeKey>(0, 0));
  ASSERT_NE(manager, nullptr);
  manager->Close();
  // The second call checks that closing twice does no harm; the manager's destructor then makes a
  // third.
  manager->Close();
  // Sixty days is far past the 85-hour deadline. Close has joined the roller, so the checks below
  // need no polling.
  clock_.Advance(60 * 24h);
  EXPECT_EQ(HashCount(*manager), 2U);
  EXPECT_FALSE(logs_.Contains("rolling certificates"));
}

TEST_F(CertManagerTest, SameKeyAndWindowGiveTheSameCertificate) {
  auto key = std::make_shared<FakeKey>(0, 0);
  auto first = Start(key);
  ASSERT_NE(first, nullptr);
  // 2026-01-03 02:00 is still before the next grid line, 2026-01-04 12:00, so the second manager,
  // like a restarted node, must arrive at the same start time.
  clock_.SetWall(kNewYear + 50h);
  auto second = Start(key);
  ASSERT_NE(second, nullptr);
  const base::Bytes der = ServedDer(first->GetConfig());
  EXPECT_EQ(der, ServedDer(second->GetConfig()));
  EXPECT_EQ(*first->SerializedCertHashes(), *second->SerializedCertHashes());
  EXPECT_EQ(first->AddrComponent(), second->AddrComponent());
  // What a dialler checks: hash, signature algorithm, 14 days exactly, valid now.
  ASSERT_OK(VerifyRawCerts(
      clock_, {der},
      {CertHash{.code = multiformats::kSha2_256, .digest = CertificateSha256(der)}}));

  // Handshakes sign with fresh nonces, never with the certificate's stream.
  gnutls_x509_privkey_t x509_key = nullptr;
  ASSERT_EQ(gnutls_certificate_get_x509_key(first->GetConfig().Certificates.get(), 0, &x509_key),
            0);
  gnutls_privkey_t key_raw = nullptr;
  ASSERT_EQ(gnutls_privkey_init(&key_raw), 0);
  // The automatic release flag hands x509_key over to key_raw, so the deleter of signer below
  // frees both.
  ASSERT_EQ(gnutls_privkey_import_x509(key_raw, x509_key, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), 0);
  std::unique_ptr<gnutls_privkey_st, void (*)(gnutls_privkey_t)> signer(key_raw,
                                                                        gnutls_privkey_deinit);
  const uint8_t message[] = "handshake transcript";
  // The datum type has no const form; signing just reads the message.
  const gnutls_datum_t data{.data = const_cast<uint8_t*>(message), .size = sizeof message};
  gnutls_datum_t sig1{}, sig2{};
  ASSERT_EQ(gnutls_privkey_sign_data(signer.get(), GNUTLS_DIG_SHA256, 0, &data, &sig1), 0);
  ASSERT_EQ(gnutls_privkey_sign_data(signer.get(), GNUTLS_DIG_SHA256, 0, &data, &sig2), 0);
  // An ECDSA signature over the same message with the same key differs only if the nonce does.
  // Reusing a nonce across different messages would reveal the private key.
  EXPECT_NE(base::Bytes(sig1.data, sig1.data + sig1.size),
            base::Bytes(sig2.data, sig2.data + sig2.size));
  // GnuTLS allocated both signatures, so they go back through its own free function.
  gnutls_free(sig1.data);
  gnutls_free(sig2.data);
}

// Reads the certificate with a second, independent implementation, so an encoding that GnuTLS
// alone accepts would show up here. The openssl command must be installed.
TEST_F(CertManagerTest, OpensslReadsTheCertificate) {
  auto manager = Start(std::make_shared<FakeKey>(0, 0));
  ASSERT_NE(manager, nullptr);
  const base::Bytes der = ServedDer(manager->GetConfig());
  base::testing::TempDir dir;
  const std::string path = dir.Join("cert.der");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  auto text = base::testing::RunCommand(
      {"openssl", "x509", "-inform", "DER", "-in", path, "-noout", "-text"});
  ASSERT_OK(text);
  // These strings match the layout of openssl's text output; the subject followed directly by a
  // line break stands for an empty name.
  for (const char* want : {"CA:TRUE", "Digital Signature, Certificate Sign",
                           "TLS Web Client Authentication, TLS Web Server Authentication",
                           "NIST CURVE: P-256", "Subject: \n", "ecdsa-with-SHA256"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << " in\n" << *text;
  }
  // Self-signed and sound, at a time inside its window.
  auto pem = base::testing::RunCommand(
      {"openssl", "x509", "-inform", "DER", "-in", path, "-out", dir.Join("cert.pem")});
  ASSERT_OK(pem);
  // Without a fixed time openssl would use the real date, which can lie outside the two-week
  // window.
  const auto at = std::chrono::system_clock::to_time_t(kNewYear);
  // The certificate is passed both as the CA file and as the one to verify, because it is its own
  // issuer.
  auto verified =
      base::testing::RunCommand({"openssl", "verify", "-attime", std::to_string(at), "-CAfile",
                                 dir.Join("cert.pem"), dir.Join("cert.pem")});
  ASSERT_OK(verified);
}

// The one-byte read on mixed comes first, so if both sizes shared a stream, b would start one byte
// late and differ from a.
TEST(DeterministicReaderTest, SingleByteReadsLeaveTheMainStreamAlone) {
  const base::Bytes seed(64, 1);
  const base::Bytes salt(8, 2);
  DeterministicReader plain(seed, salt);
  DeterministicReader mixed(seed, salt);
  base::Bytes a(32), b(32), one(1);
  ASSERT_OK(plain.Read(a));
  ASSERT_OK(mixed.Read(one));
  ASSERT_OK(mixed.Read(b));
  EXPECT_EQ(a, b);
  DeterministicReader other_salt(seed, base::Bytes(8, 3));
  ASSERT_OK(other_salt.Read(b));
  EXPECT_NE(a, b);

  // With the 32 bytes read earlier this makes 8,160, the whole main stream.
  base::Bytes rest(255 * 32 - 32);
  ASSERT_OK(plain.Read(rest));
  base::Bytes two(2);
  // Two bytes come from the drained main stream and fail, while a single byte still succeeds from
  // its own unread stream.
  EXPECT_FALSE(plain.Read(two).has_value());
  EXPECT_TRUE(plain.Read(one).has_value());
}

}  // namespace
}  // namespace p2p::webtransport
