/*
 * Registers one service instance on the local link and answers for it. Register opens the
 * connection and probes on the caller's thread, then starts the task whose Run announces and
 * replies; Shutdown stops and joins that task before it sends the goodbye. This order keeps conn_,
 * which is not thread-safe apart from its wake function, in use by one thread at a time. Probing,
 * announcing and answering draw on the same Records, so they describe the instance alike.
 */
#include "p2p-stack/dnssd/responder.h"

#include "base/clock.h"
#include "p2p-stack/log/log.h"

namespace p2p::dnssd {
namespace {

using multiaddr::DnsMessage;
using multiaddr::DnsNameEqual;
using multiaddr::DnsRecord;

// RFC 6762, section 10: records naming a host live 120 s, the others 75 minutes.
constexpr uint32_t kHostTTL = 120;
constexpr uint32_t kOtherTTL = 4500;
constexpr int kProbes = 3;
constexpr base::Duration kProbeInterval = std::chrono::milliseconds(250);
constexpr int kAnnouncements = 2;
constexpr base::Duration kAnnounceInterval = std::chrono::seconds(1);

const log::Logger& Log() {
  static const log::Logger& logger = *new log::Logger("mdns");
  return logger;
}

// An ANY question matches whichever type is passed: one for the instance name asks for both SRV
// and TXT.
bool Asks(const multiaddr::DnsQuestion& q, std::string_view name, uint16_t type) {
  return DnsNameEqual(q.name, name) && (q.type == type || q.type == multiaddr::kDnsTypeANY);
}

}  // namespace

std::vector<DnsRecord> Responder::Records(const ServiceInstance& instance, uint32_t ttl_host,
                                          uint32_t ttl_other) {
  std::vector<DnsRecord> records;
  // No cache_flush here: other instances of the service share this name, and the flag would tell
  // listeners to drop their PTR records too.
  records.push_back(DnsRecord{.name = instance.ServiceName(),
                              .type = multiaddr::kDnsTypePTR,
                              .ttl = ttl_other,
                              .target = instance.InstanceName()});
  records.push_back(DnsRecord{.name = instance.InstanceName(),
                              .type = multiaddr::kDnsTypeSRV,
                              .cache_flush = true,
                              .ttl = ttl_host,
                              .srv = {0, 0, instance.port, instance.HostName()}});
  records.push_back(DnsRecord{.name = instance.InstanceName(),
                              .type = multiaddr::kDnsTypeTXT,
                              .cache_flush = true,
                              .ttl = ttl_other,
                              .txt = instance.txt});
  for (const base::Bytes& address : instance.addresses) {
    // An address that is not 4 bytes long becomes an AAAA record, so callers must pass 4 or 16
    // bytes.
    records.push_back(
        DnsRecord{.name = instance.HostName(),
                  .type = address.size() == 4 ? multiaddr::kDnsTypeA : multiaddr::kDnsTypeAAAA,
                  .cache_flush = true,
                  .ttl = ttl_host,
                  .data = address});
  }
  return records;
}

Responder::Responder(ServiceInstance instance, MdnsConn conn)
    : instance_(std::move(instance)), conn_(std::move(conn)) {}

base::Result<std::unique_ptr<Responder>> Responder::Register(ServiceInstance instance) {
  auto conn = MdnsConn::Open(/*require_both=*/false);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<Responder> responder(new Responder(std::move(instance), std::move(*conn)));
  if (auto probed = responder->Probe(); !probed) return std::unexpected(probed.error());
  // The task holds a plain pointer to the responder. It stays valid because the object is on the
  // heap and its destructor joins the task. On the failed returns around this line task_ is still
  // unset, so no goodbye is sent.
  auto task = base::Task::Start([r = responder.get()](const base::Context& ctx) { r->Run(ctx); },
                                {.name = "mdns-responder"});
  if (!task) return std::unexpected(task.error());
  responder->task_ = std::move(*task);
  return responder;
}

Responder::~Responder() { Shutdown(); }

// RFC 6762, section 8.1: three queries for the name, 250 ms apart, carrying the proposed records;
// any answer for it from elsewhere means the name is taken.
base::Result<void> Responder::Probe() {
  DnsMessage probe;
  probe.questions.push_back(multiaddr::DnsQuestion{
      .name = instance_.InstanceName(), .type = multiaddr::kDnsTypeANY, .unicast_response = true});
  for (DnsRecord& record : Records(instance_, kHostTTL, kOtherTTL)) {
    // The SRV and TXT records bear the instance name; the PTR record is under the shared service
    // name, which is not being claimed.
    if (DnsNameEqual(record.name, instance_.InstanceName())) {
      probe.authorities.push_back(std::move(record));
    }
  }
  auto wire = multiaddr::EncodeDnsMessage(probe);
  if (!wire) return std::unexpected(wire.error());
  for (int i = 0; i < kProbes; ++i) {
    conn_.Send(*wire);
    const base::Time until = base::RealClock().Now() + kProbeInterval;
    // Receive returns early when a message comes, so the loop waits out the rest of the 250 ms. A
    // free name thus costs Register about 750 ms.
    while (base::RealClock().Now() < until) {
      for (const MdnsConn::Received& received : conn_.Receive(until)) {
        auto message = multiaddr::ParseDnsMessage(received.message);
        // Multicast loopback brings the probe back to this socket; it is a query, without the
        // response flag, so it is not taken for a conflict.
        if (!message || (message->flags & multiaddr::kDnsFlagResponse) == 0) continue;
        for (const DnsRecord& answer : message->answers) {
          if (DnsNameEqual(answer.name, instance_.InstanceName())) {
            return std::unexpected(
                base::Error(fmt::format("mdns: the name {} is taken", instance_.InstanceName())));
          }
        }
      }
    }
  }
  return {};
}

void Responder::Announce(uint32_t ttl_host, uint32_t ttl_other) {
  DnsMessage announcement{.flags = multiaddr::kDnsFlagResponse | multiaddr::kDnsFlagAuthoritative};
  announcement.answers = Records(instance_, ttl_host, ttl_other);
  auto wire = multiaddr::EncodeDnsMessage(announcement);
  if (!wire) {
    Log().Debug("cannot encode the announcement", {{"error", wire.error().Message()}});
    return;
  }
  conn_.Send(*wire);
}

void Responder::Answer(const DnsMessage& query, const MdnsConn::Received& from) {
  bool service = false;
  bool srv = false;
  bool txt = false;
  bool a = false;
  bool aaaa = false;
  for (const multiaddr::DnsQuestion& q : query.questions) {
    service = service || Asks(q, instance_.ServiceName(), multiaddr::kDnsTypePTR);
    srv = srv || Asks(q, instance_.InstanceName(), multiaddr::kDnsTypeSRV);
    txt = txt || Asks(q, instance_.InstanceName(), multiaddr::kDnsTypeTXT);
    a = a || Asks(q, instance_.HostName(), multiaddr::kDnsTypeA);
    aaaa = aaaa || Asks(q, instance_.HostName(), multiaddr::kDnsTypeAAAA);
  }
  if (!service && !srv && !txt && !a && !aaaa) return;
  DnsMessage response{.flags = multiaddr::kDnsFlagResponse | multiaddr::kDnsFlagAuthoritative};
  for (DnsRecord& record : Records(instance_, kHostTTL, kOtherTTL)) {
    const bool asked = (record.type == multiaddr::kDnsTypePTR && service) ||
                       (record.type == multiaddr::kDnsTypeSRV && srv) ||
                       (record.type == multiaddr::kDnsTypeTXT && txt) ||
                       (record.type == multiaddr::kDnsTypeA && a) ||
                       (record.type == multiaddr::kDnsTypeAAAA && aaaa);
    // A PTR answer brings everything needed to reach the instance (RFC 6763, section 12).
    (asked ? response.answers : response.additionals).push_back(std::move(record));
  }
  // An SRV question for an instance with one IPv4 address has put PTR, TXT and A here; PTR goes,
  // TXT and A stay.
  if (!service) {
    std::erase_if(response.additionals,
                  [](const DnsRecord& r) { return r.type == multiaddr::kDnsTypePTR; });
  }
  auto wire = multiaddr::EncodeDnsMessage(response);
  // A response that cannot be encoded leaves the query unanswered. Otherwise it is multicast on
  // the interface and family the query came from.
  if (wire) conn_.Send(*wire, from.interface, from.ipv6);
}

void Responder::Run(const base::Context& ctx) {
  // Once the announcements are out, Receive waits without a deadline; this wake on cancellation
  // lets the loop see that ctx is done instead of sitting there until the next message.
  base::AfterFuncHandle wake = base::AfterFunc(ctx, conn_.Waker());
  int announced = 0;
  base::Time next_announcement = base::RealClock().Now();
  while (!ctx.IsDone()) {
    if (announced < kAnnouncements && base::RealClock().Now() >= next_announcement) {
      Announce(kHostTTL, kOtherTTL);
      ++announced;
      next_announcement = base::RealClock().Now() + kAnnounceInterval;
    }
    std::optional<base::Time> deadline;
    if (announced < kAnnouncements) deadline = next_announcement;
    for (const MdnsConn::Received& received : conn_.Receive(deadline)) {
      auto message = multiaddr::ParseDnsMessage(received.message);
      // Skips responses, among them this responder's own, which multicast loopback returns.
      if (!message || (message->flags & multiaddr::kDnsFlagResponse) != 0) continue;
      Answer(*message, received);
    }
  }
  wake.Stop();
}

void Responder::Shutdown() {
  // Unset if the task never started or Shutdown has already run, so a second call, such as the
  // destructor's, sends nothing.
  if (!task_) return;
  task_->Cancel();
  task_->Join();
  task_.reset();
  Announce(0, 0);  // goodbye: every record with TTL 0
}

}  // namespace p2p::dnssd
