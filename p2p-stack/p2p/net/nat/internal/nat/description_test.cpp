/*
 * Checks the description reader and the SOAP envelope and answer code on strings held in memory,
 * with no network. One test follows a nested description from XML to the visiting order of its
 * services, one feeds the reader documents it must refuse, and one covers a SOAP request, a good
 * answer and a fault. The tests are independent of each other and may run in any order.
 */
#include "p2p-stack/p2p/net/nat/internal/nat/description.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p-stack/p2p/net/nat/internal/nat/soap.h"

namespace p2p::internal::nat {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Flattens the visit into "type controlURL" strings, so that one matcher checks values and order
// together.
std::vector<std::string> ServiceTypes(const RootDevice& root) {
  std::vector<std::string> out;
  VisitServices(root, [&](const Service& s) { out.push_back(s.serviceType + " " + s.controlURL); });
  return out;
}

TEST(DescriptionTest, EveryServiceOfNestedDevicesIsVisited) {
  // The comment holds a ">" before its end, so a reader that stopped at the first one would take
  // the rest for text and tags. The indentation, the "&amp;" and the self-closing element exercise
  // trimming, unescaping and the open-and-close path.
  const std::string xml = R"(<?xml version="1.0"?>
<!-- a comment with <tags> -->
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <URLBase>http://192.168.1.1:5000/</URLBase>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <serviceList><service><serviceType>urn:x:service:Layer3Forwarding:1</serviceType>
      <controlURL>/l3f</controlURL></service></serviceList>
    <deviceList>
      <device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
        <deviceList>
          <device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
            <serviceList>
              <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
                <controlURL>/ctl?a=1&amp;b=2</controlURL></service>
              <service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
                <controlURL>ppp</controlURL><empty/></service>
            </serviceList>
          </device>
        </deviceList>
      </device>
    </deviceList>
  </device>
</root>)";
  auto root = ParseDescription(xml);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(root->urlBase, "http://192.168.1.1:5000/");
  EXPECT_EQ(root->device.deviceType, "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  // The root device's own service comes first; the WANDevice in the middle has none and adds
  // nothing.
  EXPECT_THAT(ServiceTypes(*root),
              ElementsAre("urn:x:service:Layer3Forwarding:1 /l3f",
                          "urn:schemas-upnp-org:service:WANIPConnection:1 /ctl?a=1&b=2",
                          "urn:schemas-upnp-org:service:WANPPPConnection:1 ppp"));
}

TEST(DescriptionTest, Refusals) {
  std::string deep = "<root><device>";
  // With root and device that makes 42 levels, above kMaxDepth. The reader stops on the way down,
  // so the missing end tags do not matter.
  for (int i = 0; i < 40; ++i) deep += "<a>";
  std::string many = "<root><device><serviceList>";
  // The "<=" makes 257 services, one more than allowed, in a document that is otherwise well
  // formed.
  for (size_t i = 0; i <= kMaxServices; ++i)
    many += "<service><serviceType>t</serviceType></service>";
  many += "</serviceList></device></root>";
  struct Case {
    const char* name;
    std::string xml;
    const char* error;
  };
  // Each document breaks one rule. "<root><device>" passes every tag and fails only in Finish,
  // while "<root><device" fails earlier because its last tag has no ">".
  const Case cases[] = {
      {"no root device", "<root><specVersion/></root>", "no root device"},
      {"tags not nested", "<root><device></root></device>", "tags not nested"},
      {"unclosed", "<root><device>", "unclosed elements"},
      {"unclosed tag", "<root><device", "unclosed tag"},
      {"too deep", deep, "nested too deep"},
      {"too many services", many, "too many services"},
      {"two roots", "<root><device></device><device></device></root>", "two root devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = ParseDescription(c.xml);
    // Needed before error() is read; a document that is wrongly accepted ends the test here, with
    // the case named by the trace.
    ASSERT_FALSE(root.has_value());
    EXPECT_THAT(root.error().Message(), HasSubstr(c.error));
  }
}

TEST(SOAPTest, EnvelopesEscapeArgumentsAndAnswersCarryValuesOrTheFault) {
  const std::string body =
      SOAPEnvelope("urn:schemas-upnp-org:service:WANIPConnection:1", "AddPortMapping",
                   {{"NewProtocol", "UDP"}, {"NewPortMappingDescription", "a<b&c"}});
  // The argument "a<b&c" must arrive as "a&lt;b&amp;c", with the arguments in the order given.
  EXPECT_THAT(body, HasSubstr("<u:AddPortMapping "
                              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                              "<NewProtocol>UDP</NewProtocol>"
                              "<NewPortMappingDescription>a&lt;b&amp;c</NewPortMappingDescription>"
                              "</u:AddPortMapping>"));

  // The element names carry the prefixes "s:" and "u:" without declaring them, and the value is
  // still found by its plain name.
  auto ok = SOAPAnswer::Parse(
      {.status = 200,
       .body = "<s:Envelope><s:Body><u:R><NewNATEnabled>1</NewNATEnabled></u:R></s:Body>"
               "</s:Envelope>"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Get("NewNATEnabled"), "1");
  EXPECT_EQ(ok->Get("Missing"), "");

  auto fault = SOAPAnswer::Parse(
      {.status = 500,
       .body = "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode>"
               "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>"
               "</s:Fault></s:Body></s:Envelope>"});
  ASSERT_FALSE(fault.has_value());
  // The message joins the HTTP status with the code and the description from the fault's detail.
  EXPECT_EQ(fault.error().Message(), "SOAP action failed: HTTP 500: 718 ConflictInMappingEntry");
}

}  // namespace
}  // namespace p2p::internal::nat
