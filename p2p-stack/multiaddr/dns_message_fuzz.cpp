// Feeds arbitrary bytes to the DNS message parser, as any host on the link may send them: it
// ends in a message or an error. A parsed message is written back and read again, and goes
// through a browser's record cache, which must stay within its bound.
#include <cstdint>
#include <cstdlib>

#include "p2p-stack/dnssd/browser.h"
#include "p2p-stack/multiaddr/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ma = p2p::multiaddr;
  auto parsed = ma::ParseDnsMessage(base::ByteSpan(data, size));
  if (!parsed) return 0;
  if (auto wire = ma::EncodeDnsMessage(*parsed); wire) {
    if (!ma::ParseDnsMessage(*wire)) std::abort();  // what we write, we read
  }
  p2p::dnssd::RecordCache cache("_p2p._udp", "local");
  cache.Add(*parsed, base::Time(std::chrono::hours(1)));
  (void)cache.TakeNewInstances();
  if (cache.Size() > p2p::dnssd::RecordCache::kMaxRecords) std::abort();
  return 0;
}
