// Feeds arbitrary bytes to both parsers of the engine: as a rule text to the word splitter, the
// value checks and the translation, and as a kernel answer to the netlink and expression
// parsers. Neither may crash or read out of bounds, whatever it is given.
#include <linux/netfilter.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/netlink/message.h"
#include "base/netlink/nfnetlink.h"
#include "internal/firewallMgmt/nft_expression.h"
#include "internal/firewallMgmt/nft_translate.h"
#include "internal/firewallMgmt/rule_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zerla;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto words = firewallMgmt::SplitRuleWords(text)) {
    (void)firewallMgmt::ValidateRuleValues(*words);
  }
  const firewallMgmt::NftChain chain{.family = NFPROTO_INET, .table = "fw4", .name = "c"};
  (void)firewallMgmt::createNftablesRule(chain, text);

  auto msgs = netlink::ParseMessages(base::ByteSpan(data, size));
  if (!msgs) return 0;
  for (const netlink::Message& msg : *msgs) {
    (void)msg.ErrorCode();
    if (auto attrs = msg.Attributes(netlink::kNfGenHeaderSize)) {
      (void)firewallMgmt::ParseExpressions(*attrs);
    }
  }
  return 0;
}
