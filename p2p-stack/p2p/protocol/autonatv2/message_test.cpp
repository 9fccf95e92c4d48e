/*
 * Pins the protocol's wire bytes, the member accessors, the generated enumeration names and the
 * log text. Small builders make the messages, and tables of cases run them through serialization
 * or through every getter. The expected bytes are written out as hex, so a change to a field
 * number, type or default in the schema shows up as a mismatch even where a round trip would still
 * succeed.
 */
#include "p2p-stack/p2p/protocol/autonatv2/message.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/hex.h"
#include "base/text.h"

namespace p2p::autonatv2 {
namespace {

using base::testing::FromHex;

// Protobuf keeps bytes fields in std::string, hence the conversion; building from iterators keeps
// the zero bytes inside an address.
std::string Bytes(std::string_view hex) {
  const base::Bytes b = FromHex(hex);
  return std::string(b.begin(), b.end());
}

// /ip4/127.0.0.1/tcp/4001 in its binary form.
const std::string kAddr = Bytes("047f000001060fa1");

// Setting the nonce goes through the mutable accessor, so the member is present even with no
// addresses and a nonce of 0.
pb::Message WithDialRequest(std::vector<std::string> addrs, uint64_t nonce) {
  pb::Message msg;
  for (std::string& a : addrs) msg.mutable_dialrequest()->add_addrs(std::move(a));
  msg.mutable_dialrequest()->set_nonce(nonce);
  return msg;
}

pb::DialResponse Response(pb::DialResponse::ResponseStatus status, uint32_t addr_idx,
                          pb::DialStatus dial_status) {
  pb::DialResponse r;
  r.set_status(status);
  r.set_addridx(addr_idx);
  r.set_dialstatus(dial_status);
  return r;
}

TEST(AutoNATv2MessageTest, WireBytesAndRoundTrips) {
  struct Case {
    const char* name;
    // A factory returning the base type lets one table hold different message classes.
    std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
    const char* hex;
  };
  // `msg` is taken by value, so `decltype(msg)` is the concrete message class, and the heap copy
  // keeps that type behind the base pointer.
  const auto own = [](auto msg) -> std::unique_ptr<google::protobuf::MessageLite> {
    return std::make_unique<decltype(msg)>(std::move(msg));
  };
  const Case cases[] = {
      {"dial-back response OK is nothing", [&] { return own(pb::DialBackResponse()); }, ""},
      {"dial-back nonce 0 is not written", [&] { return own(pb::DialBack()); }, ""},
      {"dial-back nonce 1 takes 8 bytes",
       [&] {
         pb::DialBack m;
         // The field is fixed-width, so even 1 takes eight bytes after the tag 0x09, lowest byte
         // first.
         m.set_nonce(1);
         return own(m);
       },
       "090100000000000000"},
      {"dial-back nonce of all ones",
       [&] {
         pb::DialBack m;
         m.set_nonce(~uint64_t{0});
         return own(m);
       },
       "09ffffffffffffffff"},
      {"dial request, little-endian nonce",
       [&] {
         // 0x15 is 21 bytes: 10 for the first address with its tag and length, 2 for the empty
         // address, which is kept as an entry, and 9 for the nonce.
         return own(WithDialRequest({kAddr, ""}, 0x0102030405060708));
       },
       "0a150a08047f000001060fa10a00110807060504030201"},
      {"dial request with nonce 0", [&] { return own(WithDialRequest({kAddr}, 0)); },
       "0a0a0a08047f000001060fa1"},
      {"empty dial request is still the member",
       [&] {
         pb::Message m;
         // Calling the mutable accessor is enough to make the member present: its tag and a zero
         // length are written.
         m.mutable_dialrequest();
         return own(m);
       },
       "0a00"},
      {"bare internal-error response is nothing",
       [&] { return own(Response(pb::DialResponse::E_INTERNAL_ERROR, 0, pb::UNUSED)); }, ""},
      {"internal-error response in a message",
       [&] {
         pb::Message m;
         // The zero status is not written, but the member around it is, so a peer can still tell
         // this response from an empty Message.
         m.mutable_dialresponse()->set_status(pb::DialResponse::E_INTERNAL_ERROR);
         return own(m);
       },
       "1200"},
      {"rejected response",
       [&] {
         pb::Message m;
         *m.mutable_dialresponse() = Response(pb::DialResponse::E_REQUEST_REJECTED, 0, pb::UNUSED);
         return own(m);
       },
       "12020864"},
      {"OK response with dial-back error",
       [&] {
         // The status is the varint c8 01, 72 + 1 * 128 = 200; the index 3 follows under tag 0x10
         // and the dial status 0x65, 101, under tag 0x18.
         pb::Message m;
         *m.mutable_dialresponse() = Response(pb::DialResponse::OK, 3, pb::E_DIAL_BACK_ERROR);
         return own(m);
       },
       "120708c801100318"
       "65"},
      {"dial data request",
       [&] {
         pb::Message m;
         m.mutable_dialdatarequest()->set_addridx(1);
         // 99999 takes three varint bytes, 9f 8d 06: 31 + 13 * 128 + 6 * 16384.
         m.mutable_dialdatarequest()->set_numbytes(99999);
         return own(m);
       },
       "1a06080110"
       "9f8d06"},
      {"dial data response",
       [&] {
         pb::Message m;
         // Three data bytes cost four of framing, a tag and a length on each of the two levels.
         m.mutable_dialdataresponse()->set_data("abc");
         return own(m);
       },
       "22050a03616263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = c.make();
    const std::string wire = msg->SerializeAsString();
    EXPECT_EQ(base::Hex(wire), c.hex);
    // New() gives an empty message of the same concrete class, so the parse uses the right schema
    // without the test naming the type.
    std::unique_ptr<google::protobuf::MessageLite> back(msg->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    // The base type has no field-by-field comparison, so serializing again and comparing bytes
    // stands in for one.
    EXPECT_EQ(back->SerializeAsString(), wire);
  }
}

TEST(AutoNATv2MessageTest, OneOfAccessorsAnswerOnlyForTheirKind) {
  pb::Message request = WithDialRequest({kAddr}, 7);
  pb::Message response;
  response.mutable_dialresponse()->set_status(pb::DialResponse::OK);
  pb::Message data_request;
  data_request.mutable_dialdatarequest();
  pb::Message data_response;
  data_response.mutable_dialdataresponse();
  const pb::Message empty;
  struct Case {
    const char* name;
    const pb::Message* msg;
    const google::protobuf::MessageLite* member;  // what GetMsg gives, and its kind's getter
  };
  // The expected members are addresses inside the messages above, so the checks compare identity:
  // a getter returning a copy or a default instance would fail. The messages must stay unchanged
  // until the loop ends.
  const Case cases[] = {
      {"dial request", &request, &request.dialrequest()},
      {"dial response", &response, &response.dialresponse()},
      {"dial data request", &data_request, &data_request.dialdatarequest()},
      {"dial data response", &data_response, &data_response.dialdataresponse()},
      {"no member", &empty, nullptr},
      {"no message", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetMsg(c.msg), c.member);
    const google::protobuf::MessageLite* getters[] = {GetDialRequest(c.msg), GetDialResponse(c.msg),
                                                      GetDialDataRequest(c.msg),
                                                      GetDialDataResponse(c.msg)};
    // Counting the answers catches a getter that responds to another kind, which comparing GetMsg
    // alone would miss.
    int answered = 0;
    for (const auto* got : getters) {
      if (got == nullptr) continue;
      ++answered;
      EXPECT_EQ(got, c.member);
    }
    EXPECT_EQ(answered, c.member != nullptr ? 1 : 0);
  }

  // Both sides reuse one cleared message for every message of an exchange.
  request.Clear();
  EXPECT_EQ(GetMsg(&request), nullptr);
  EXPECT_EQ(request.ByteSizeLong(), 0u);
  // Setting another kind on the cleared message must not bring the earlier dial request or its
  // nonce of 7 back.
  request.mutable_dialdataresponse()->set_data("x");
  EXPECT_EQ(GetDialRequest(&request), nullptr);
  EXPECT_EQ(request.dialrequest().nonce(), 0u) << "absent fields read as zero";
}

TEST(AutoNATv2MessageTest, EnumerationNamesAreEmptyForUnknownValues) {
  EXPECT_EQ(pb::DialStatus_Name(pb::E_DIAL_BACK_ERROR), "E_DIAL_BACK_ERROR");
  EXPECT_EQ(pb::DialResponse::ResponseStatus_Name(pb::DialResponse::E_DIAL_REFUSED),
            "E_DIAL_REFUSED");
  EXPECT_EQ(pb::DialBackResponse::DialBackStatus_Name(pb::DialBackResponse::OK), "OK");
  // 7 is not a value in any of the three enumerations. The text forms rely on the empty name to
  // fall back to printing the number.
  EXPECT_EQ(pb::DialStatus_Name(7), "");
  EXPECT_EQ(pb::DialResponse::ResponseStatus_Name(7), "");
  EXPECT_EQ(pb::DialBackResponse::DialBackStatus_Name(7), "");
  pb::DialStatus parsed = pb::UNUSED;
  ASSERT_TRUE(pb::DialStatus_Parse("OK", &parsed));
  EXPECT_EQ(parsed, pb::OK);
}

TEST(AutoNATv2MessageTest, TextForms) {
  // The dial status 7 is outside the schema, so the expected text shows the number where `status`
  // shows a name.
  pb::Message response;
  *response.mutable_dialresponse() =
      Response(pb::DialResponse::OK, 2, static_cast<pb::DialStatus>(7));
  pb::Message data;
  data.mutable_dialdataresponse()->set_data(std::string(4000, 'a'));
  pb::DialBack back;
  back.set_nonce(42);
  EXPECT_EQ(Text(WithDialRequest({kAddr}, 9)),
            "dialRequest:{addrs:\"\\x04\\x7f\\x00\\x00\\x01\\x06\\x0f\\xa1\" nonce:9}");
  EXPECT_EQ(Text(response), "dialResponse:{status:OK addrIdx:2 dialStatus:7}");
  EXPECT_EQ(Text(data), "dialDataResponse:{data:<4000 bytes>}");
  EXPECT_EQ(Text(back), "nonce:42");
  // OK is the default and the only field is left out, so nothing remains to print.
  EXPECT_EQ(Text(pb::DialBackResponse()), "");
}

}  // namespace
}  // namespace p2p::autonatv2
