/*
 * Tests the check builders and the request judge by round trip: messages are built, encoded,
 * decoded again and then inspected. The first test feeds a table of well-formed but variously
 * flawed requests to JudgeRequest and compares error code and unknown list. The second decodes a
 * check, a success answer and several error answers, and looks for the attributes and keys the
 * other side relies on.
 */
#include "p2p-stack/p2p/transport/webrtc/ice/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace p2p::webrtc::ice {
namespace {

// Fragment and password are the same string, so a case that changes one of them has to leave the
// other alone to show which test refused it.
const Credentials kListener = {.ufrag = "libp2p+webrtc+v1/abc", .pwd = "libp2p+webrtc+v1/abc"};
const TransactionId kId = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// The key is held as a view, so the string passed in must outlive the returned parameters and the
// BuildCheck call that uses them.
CheckParams Params(std::string username, std::string_view key) {
  return CheckParams{.username = std::move(username),
                     .key = key,
                     .priority = CandidatePriority(110, 65535),
                     .controlling = true,
                     .tie_breaker = 7,
                     .use_candidate = false};
}

// Re-encodes a check with `extra` attributes before the integrity, as another stack might.
base::Bytes CheckWith(const std::vector<Attribute>& extra, std::string_view key, bool fingerprint) {
  Message m;
  m.id = kId;
  // PRIORITY and the role attributes are left out; JudgeRequest does not ask for them, so these
  // messages can still be judged valid.
  m.Add(attr::kUsername, base::AsSpan("libp2p+webrtc+v1/abc:libp2p+webrtc+v1/abc"));
  for (const Attribute& a : extra) m.attributes.push_back(a);
  base::Bytes wire = Encode(m);
  if (!key.empty()) AppendIntegrity(wire, key);
  if (fingerprint) AppendFingerprint(wire);
  return wire;
}

TEST(ChecksTest, JudgeRequestTrustsOnlyAuthenticChecks) {
  const std::string both = std::string(kListener.ufrag) + ":" + kListener.ufrag;
  base::Bytes bad_fingerprint = BuildCheck(kId, Params(both, kListener.pwd));
  // FINGERPRINT is appended last, so flipping a bit of the final byte spoils the checksum and
  // leaves the integrity value untouched.
  bad_fingerprint.back() ^= 1;
  struct Case {
    const char* name;
    base::Bytes wire;
    int error;
    std::vector<uint16_t> unknown;
  };
  const Case cases[] = {
      {"valid", BuildCheck(kId, Params(both, kListener.pwd)), 0, {}},
      {"another password", BuildCheck(kId, Params(both, "guess")), kUnauthorized, {}},
      {"another fragment", BuildCheck(kId, Params("other:x", kListener.pwd)), kUnauthorized, {}},
      {"our fragment without colon",
       BuildCheck(kId, Params(kListener.ufrag, kListener.pwd)),
       kUnauthorized,
       {}},
      {"our fragment as a prefix",
       BuildCheck(kId, Params(kListener.ufrag + "x:y", kListener.pwd)),
       kUnauthorized,
       {}},
      {"no integrity", CheckWith({}, "", true), kBadRequest, {}},
      {"no fingerprint", CheckWith({}, kListener.pwd, false), -1, {}},
      {"bad fingerprint", bad_fingerprint, -1, {}},
      // Chromium's checks carry 0xC057 (network info), which may be skipped.
      {"unknown optional attribute",
       CheckWith({{0xC057, {0, 1, 0, 0}, {}}}, kListener.pwd, true),
       0,
       {}},
      {"unknown required attribute",
       CheckWith({{0x0033, {1}, {}}}, kListener.pwd, true),
       kUnknownAttribute,
       {0x0033}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Decode(c.wire);
    // Decoding has to succeed even for the spoiled messages. That way the refusals below are shown
    // to come from JudgeRequest and not from the parser.
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    const RequestVerdict v = JudgeRequest(*m, kListener);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.unknown, c.unknown);
  }
}

TEST(ChecksTest, CheckAndAnswersCarryWhatThePeerNeeds) {
  CheckParams p = Params("r:l", "remote-pw");
  p.use_candidate = true;
  auto check = Decode(BuildCheck(kId, p));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(base::AsString(check->Find(attr::kUsername)->value), "r:l");
  // Type preference 110 is 0x6e in the top byte, local preference 65535 fills the next two with
  // 0xffff, and the last byte is 256 - 1 = 0xff.
  EXPECT_EQ(check->Find(attr::kPriority)->value, Uint32Value(0x6effffff));
  EXPECT_EQ(ParseUint64(check->Find(attr::kIceControlling)), 7u);
  EXPECT_TRUE(check->Has(attr::kUseCandidate));
  EXPECT_TRUE(VerifyIntegrity(*check, "remote-pw"));
  EXPECT_TRUE(VerifyFingerprint(*check));

  const auto source = *base::Endpoint::FromIP("192.0.2.9", 5000);
  auto success = Decode(BuildSuccess(*check, source, "local-pw"));
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(success->cls, MessageClass::kSuccess);
  EXPECT_EQ(success->id, kId);
  EXPECT_EQ(ParseXorAddress(success->Find(attr::kXorMappedAddress)->value, kId).value(), source);
  EXPECT_TRUE(VerifyIntegrity(*success, "local-pw"));
  EXPECT_TRUE(VerifyFingerprint(*success));

  for (int code : {kBadRequest, kUnauthorized, kUnknownAttribute, kRoleConflict}) {
    SCOPED_TRACE(code);
    // A role conflict is found only after the request has proved the password, so of these codes
    // it is the one built with a key here.
    const bool keyed = code == kRoleConflict;
    auto error = Decode(BuildError(*check, code, keyed ? "local-pw" : "", {0x0033}));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->cls, MessageClass::kError);
    EXPECT_EQ(ParseErrorCode(error->Find(attr::kErrorCode)), code);
    EXPECT_EQ(error->Has(attr::kMessageIntegrity), keyed);
    EXPECT_TRUE(VerifyFingerprint(*error));
  }
}

}  // namespace
}  // namespace p2p::webrtc::ice
