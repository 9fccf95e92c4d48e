/*
 * Plays a test's requesting peer on a host: it opens dial streams, frames messages with the
 * circuitv2 delimited codec and answers incoming dial-backs. Exchange chains Request, Read and
 * SendDialData on one stream, while a test can call those steps singly to stop or misbehave
 * between them. The dial-back handler works on a separate stream and meets the rest only through
 * dialBacks and hold_.
 */
#include "p2p-stack/p2p/protocol/autonatv2/testing/requester.h"

#include <algorithm>
#include <string>

#include "base/select.h"
#include "p2p-stack/p2p/protocol/autonatv2/proto.h"
#include "p2p-stack/p2p/protocol/circuitv2/delimited.h"

namespace p2p::autonatv2::testing {

std::vector<std::string> Binary(const std::vector<multiaddr::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(base::AsString(a.Bytes()));
  return out;
}

// The handler captures this, so it must come off the host here; serving_ keeps an object that
// never registered one from removing a handler set by other code.
Requester::~Requester() {
  if (serving_) h_.RemoveStreamHandler(std::string(kDialBackProtocol));
}

void Requester::ServeDialBacks() {
  serving_ = true;
  h_.SetStreamHandler(std::string(kDialBackProtocol), [this](std::shared_ptr<network::Stream> s) {
    pb::DialBack back;
    circuitv2::DelimitedReader reader(*s, kDialBackMaxMsgSize);
    if (!reader.ReadMsg(back)) {
      std::ignore = s->Reset();
      return;
    }
    std::ignore = dialBacks.TryPush({.nonce = back.nonce(), .from = s->Conn()->RemotePeer()});
    // hold_ is read once per dial-back, so a later HoldDialBacks call does not affect this one.
    // The 30-second bound lets the handler finish even if the event never fires.
    if (base::Event* release = hold_.load()) {
      base::Select()
          .OnEvent(*release, [] {})
          .OnDeadline(base::RealClock().Now() + base::seconds(30), [] {})
          .Wait();
    }
    std::ignore = circuitv2::DelimitedWriter(*s).WriteMsg(pb::DialBackResponse());
    std::ignore = s->Close();
  });
}

base::Result<std::shared_ptr<network::Stream>> Requester::Request(
    const base::Context& ctx, const peer::ID& server, const std::vector<std::string>& addrs,
    uint64_t nonce) {
  auto s = h_.NewStream(ctx, server, {std::string(kDialProtocol)});
  if (!s) return s;
  pb::Message msg;
  pb::DialRequest* req = msg.mutable_dialrequest();
  // Addresses go in as raw bytes without parsing, so a test can also send forms that do not
  // decode.
  for (const std::string& a : addrs) req->add_addrs(a);
  req->set_nonce(nonce);
  if (auto r = circuitv2::DelimitedWriter(**s).WriteMsg(msg); !r) return std::unexpected(r.error());
  return s;
}

base::Result<pb::Message> Requester::Read(network::Stream& s) {
  pb::Message msg;
  circuitv2::DelimitedReader reader(s, kMaxMsgSize);
  if (auto r = reader.ReadMsg(msg); !r) return std::unexpected(r.error());
  return msg;
}

base::Result<void> Requester::SendDialData(network::Stream& s, uint64_t numBytes, size_t chunk) {
  pb::Message msg;
  circuitv2::DelimitedWriter w(s);
  // chunk must be above zero, or sent would never advance. With numBytes 10000 and chunk 4000 the
  // records carry 4000, 4000 and 2000 bytes.
  for (uint64_t sent = 0; sent < numBytes;) {
    const size_t n = std::min<uint64_t>(chunk, numBytes - sent);
    msg.mutable_dialdataresponse()->set_data(std::string(n, '\0'));
    if (auto r = w.WriteMsg(msg); !r) return r;
    sent += n;
  }
  return {};
}

Requester::Outcome Requester::Exchange(const base::Context& ctx, const peer::ID& server,
                                       const std::vector<multiaddr::Multiaddr>& addrs,
                                       uint64_t nonce) {
  Outcome out;
  auto s = Request(ctx, server, Binary(addrs), nonce);
  if (!s) {
    out.response = std::unexpected(s.error());
    return out;
  }
  out.response = Read(**s);
  if (out.response && out.response->has_dialdatarequest()) {
    // Copied out first because the second Read overwrites response; dataRequest therefore stays
    // set even when sending the data fails.
    out.dataRequest = out.response->dialdatarequest();
    if (auto r = SendDialData(**s, out.dataRequest->numbytes(), 4000); !r) {
      out.response = std::unexpected(r.error());
    } else {
      out.response = Read(**s);
    }
  }
  std::ignore = (*s)->Close();
  return out;
}

}  // namespace p2p::autonatv2::testing
