/*
 * Shares one UDP socket among many remote parties by routing each datagram to a connection's
 * queue. A single read task looks the sender up in addrMap_; an unknown sender must open with a
 * STUN binding request, whose username fragment and address family select or create a connection.
 * A newly created connection is announced through queue_, which Accept() drains, while GetConn()
 * hands out the connection itself. The three tables change together under mx_, and ctx_ is the
 * parent of every connection's context, so cancelling it ends them all. Close() takes taskMu_
 * first and mx_ after it.
 */
#include "p2p-stack/p2p/transport/webrtc/udpmux/udpmux.h"

#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/select.h"
#include "p2p-stack/p2p/transport/webrtc/udpmux/muxed_connection.h"

namespace p2p::webrtc::udpmux {
namespace {

// The socket was closed under the reader: its read fails for good.
bool isClosedSocket(const base::Error& err) {
  return err.Is(base::kCanceled) || base::IsErrno(err, EBADF);
}

// What the read path asks of a datagram before decoding it: a header's length and the cookie.
bool hasStunHeader(base::ByteSpan d) {
  // The length check must come first, since the cookie is read from bytes 4 to 7. It is in network
  // byte order, and the casts keep the shift by 24 out of signed int.
  if (d.size() < ice::kHeaderSize) return false;
  const uint32_t cookie =
      (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
  return cookie == ice::kMagicCookie;
}

// "Binding request", "0x002 indication": the method and the class of a message.
std::string messageType(const ice::Message& m) {
  static constexpr std::string_view kClasses[] = {"request", "indication", "success response",
                                                  "error response"};
  // The class value is used directly as an index, so kClasses must stay in the order of the enum's
  // values.
  const std::string_view cls = kClasses[static_cast<size_t>(m.cls)];
  if (m.method == ice::kMethodBinding) return fmt::format("Binding {}", cls);
  return fmt::format("0x{:03x} {}", m.method, cls);
}

}  // namespace

const log::Logger& muxLog() {
  // Allocated once and never destroyed, so logging still works while other statics are being torn
  // down.
  static const log::Logger& instance = *new log::Logger("webrtc-udpmux");
  return instance;
}

const base::Error& ErrClosedPipe() {
  static const base::Error& err = *new base::Error("io: read/write on closed pipe");
  return err;
}

bool isIPv6(const base::Endpoint& addr) { return addr.Family() == AF_INET6 && !addr.IsV4Mapped(); }

std::string addrKey(const base::Endpoint& addr) {
  if (addr.Family() != AF_INET6) return addr.String();
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr.SockAddr());
  // A link-local address may exist on several interfaces at once; without the zone two such peers
  // would share one key. If the interface has no name any more, its number stands in.
  if (in6->sin6_scope_id == 0) return addr.String();
  char name[IF_NAMESIZE] = {};
  const std::string zone = ::if_indextoname(in6->sin6_scope_id, name) != nullptr
                               ? std::string(name)
                               : std::to_string(in6->sin6_scope_id);
  return fmt::format("[{}%{}]:{}", addr.IPString(), zone, addr.Port());
}

base::Result<std::string> ufragFromSTUNMessage(const ice::Message& m) {
  const ice::Attribute* username = m.Find(ice::attr::kUsername);
  if (username == nullptr) return std::unexpected(base::Error("attribute not found"));
  const std::string_view value(reinterpret_cast<const char*>(username->value.data()),
                               username->value.size());
  // Only the first colon splits: "a:b" gives "b", "a:b:c" gives "b:c", and a value without a colon
  // is an error.
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(base::Error("invalid STUN username attribute"));
  }
  return std::string(value.substr(colon + 1));
}

base::Result<std::shared_ptr<UDPMux>> NewUDPMux(std::shared_ptr<::quic::PacketConn> socket,
                                                base::BufferPool& pool) {
  if (!socket) return std::unexpected(base::Error("udp mux: no socket"));
  // The constructor is private, so make_shared cannot reach it. The mux has to live in a
  // shared_ptr, because getOrCreateConn hands out weak_from_this().
  return std::shared_ptr<UDPMux>(new UDPMux(std::move(socket), pool));
}

UDPMux::UDPMux(std::shared_ptr<::quic::PacketConn> socket, base::BufferPool& pool)
    : socket_(std::move(socket)), ctx_(base::WithCancel(base::Background())), pool_(pool) {}

UDPMux::~UDPMux() { (void)Close(); }

base::Result<void> UDPMux::Start() {
  std::lock_guard lock(taskMu_);
  // Checked under the mutex that Close() holds throughout, so no read task can start once the mux
  // is closed, and a second Start() fails.
  if (task_ || ctx_.first.IsDone())
    return std::unexpected(base::Error("udp mux: started or closed"));
  auto task = base::Task::Start([this](const base::Context& ctx) { readLoop(ctx); },
                                base::TaskOptions{.name = "webrtc-udpmux"});
  if (!task) return std::unexpected(base::Wrap(std::move(task).error(), "udp mux"));
  task_ = std::move(*task);
  return {};
}

base::Result<Candidate> UDPMux::Accept(const base::Context& ctx) {
  std::optional<base::Result<Candidate>> out;
  // Each of the three branches fills `out`, which is why it can be dereferenced after the wait.
  base::Select()
      .OnReceive(queue_, [&](Candidate c) { out.emplace(std::move(c)); })
      .OnDone(ctx, [&] { out.emplace(std::unexpected(ctx.Err().value_or(base::kCanceled))); })
      .OnDone(ctx_.first,
              [&] { out.emplace(std::unexpected(ctx_.first.Err().value_or(base::kCanceled))); })
      .Wait();
  return std::move(*out);
}

base::Result<void> UDPMux::Close() {
  // Held throughout, so that a second Close returns only once the socket is closed.
  std::lock_guard lock(taskMu_);
  if (ctx_.first.IsDone()) return {};
  // Cancelled before the read is woken, so that readLoop finds the context done and treats the
  // failed read as an ordinary exit.
  ctx_.second();
  // A socket over a descriptor is closed only once nobody reads it (closing a descriptor under
  // a reader could hand the read a reused one): a deadline in the past wakes the read. One
  // without a descriptor (a share of a QUIC socket) ends its reads by being closed.
  const bool has_fd = socket_->Fd().has_value();
  if (has_fd) {
    (void)socket_->SetReadDeadline(base::Time{});
  } else {
    (void)socket_->Close();
  }
  if (task_) {
    task_->Cancel();
    // Joining with taskMu_ held cannot deadlock, because the read task never takes that mutex.
    task_->Join();
    task_.reset();
  }
  if (has_fd) (void)socket_->Close();
  // The cancel ended every connection, but what they still queue would wait for the mux to be
  // dropped: give it back now. The ended connections stay in the tables.
  std::lock_guard tables(mx_);
  // close() and not Close(): the latter returns at once for a connection whose context has ended,
  // leaving its queue undrained. close() does not touch the tables, so iterating here is fine.
  for (auto& [key, conn] : ufragMap_) conn->close();
  return {};
}

std::vector<base::Endpoint> UDPMux::GetListenAddresses() const { return {socket_->LocalAddr()}; }

base::Result<std::shared_ptr<::quic::PacketConn>> UDPMux::GetConn(std::string_view ufrag,
                                                                  const base::Endpoint& addr) {
  if (!addr.IsValid()) {
    return std::unexpected(base::Error("unexpected address type: empty base::Endpoint"));
  }
  if (ctx_.first.IsDone()) return std::unexpected(ErrClosedPipe());
  // With no address limit passed, joining is not refused, so the returned connection is not null.
  return getOrCreateConn(ufrag, isIPv6(addr), addr).second;
}

void UDPMux::RemoveConnByUfrag(std::string_view ufrag) {
  if (ufrag.empty()) return;
  std::lock_guard lock(mx_);
  for (const bool v6 : {true, false}) {
    const ufragConnKey key{std::string(ufrag), v6};
    auto conn = ufragMap_.find(key);
    if (conn == ufragMap_.end()) continue;
    // Moved out first so that the connection outlives its table entries and can be closed last.
    // The recorded address list finds its addrMap_ keys without a scan of that table.
    auto victim = std::move(conn->second);
    ufragMap_.erase(conn);
    if (auto addrs = ufragAddrMap_.find(key); addrs != ufragAddrMap_.end()) {
      for (const auto& a : addrs->second) addrMap_.erase(addrKey(a));
      ufragAddrMap_.erase(addrs);
    }
    victim->close();
  }
}

MuxCounters UDPMux::Counters() const {
  // Each counter is loaded by itself, so the four need not belong to the same instant.
  return MuxCounters{.dropped_datagrams = droppedDatagrams_.load(),
                     .refused_datagrams = refusedDatagrams_.load(),
                     .refused_candidates = refusedCandidates_.load(),
                     .refused_addrs = refusedAddrs_.load()};
}

TableSizes UDPMux::Tables() const {
  std::lock_guard lock(mx_);
  return TableSizes{
      .ufrags = ufragMap_.size(), .addrs = addrMap_.size(), .addrLists = ufragAddrMap_.size()};
}

std::pair<bool, std::shared_ptr<muxedConnection>> UDPMux::getOrCreateConn(
    std::string_view ufrag, bool v6, const base::Endpoint& addr, size_t max_addrs) {
  const ufragConnKey key{std::string(ufrag), v6};
  // Lookup and insertion share one hold of the lock; otherwise the read task and GetConn() could
  // each make a connection for the same key.
  std::lock_guard lock(mx_);
  if (auto found = ufragMap_.find(key); found != ufragMap_.end()) {
    auto& addrs = ufragAddrMap_[key];
    // With a limit of 16, a connection with 15 recorded addresses takes one more; at 16 the caller
    // gets null and the tables stay as they were.
    if (addrs.size() >= max_addrs) return {false, nullptr};
    addrMap_[addrKey(addr)] = found->second;
    addrs.push_back(addr);
    return {false, found->second};
  }
  auto conn = std::make_shared<muxedConnection>(ctx_.first, weak_from_this(), socket_, key.ufrag);
  ufragMap_.emplace(key, conn);
  addrMap_[addrKey(addr)] = conn;
  ufragAddrMap_[key].push_back(addr);
  return {true, conn};
}

void UDPMux::readLoop(const base::Context& task_ctx) {
  while (!ctx_.first.IsDone() && !task_ctx.IsDone()) {
    // A fresh buffer for each read, since processPacket takes ownership and may leave it in a
    // connection's queue.
    base::Buffer buf = pool_.Get(kReceiveBufferSize);
    base::Endpoint from;
    auto n = socket_->ReadFrom(buf.Data(), from);
    if (!n) {
      if (ctx_.first.IsDone() || isClosedSocket(n.error())) {
        muxLog().Debugf("readLoop exiting: socket {} closed", socket_->LocalAddr());
      } else {
        muxLog().Errorf("error reading from socket {}: {}", socket_->LocalAddr(),
                        n.error().Message());
      }
      return;
    }
    (void)buf.SetLen(*n);
    (void)processPacket(std::move(buf), from);
  }
}

bool UDPMux::processPacket(base::Buffer buf, const base::Endpoint& addr) {
  if (!addr.IsValid()) {
    ++droppedDatagrams_;
    muxLog().Errorf("received a non-UDP address: {}", addr);
    return false;
  }
  const bool v6 = isIPv6(addr);
  std::shared_ptr<muxedConnection> known;
  {
    // The lock covers only the lookup. The copied shared_ptr keeps the connection alive if it is
    // removed meanwhile; the push then fails as "closed".
    std::lock_guard lock(mx_);
    if (auto found = addrMap_.find(addrKey(addr)); found != addrMap_.end()) known = found->second;
  }
  // Traffic from a known address skips the STUN checks, so DTLS records pass as they are.
  if (known) return push(*known, std::move(buf), addr);
  const base::ByteSpan datagram = buf.Data();
  if (!hasStunHeader(datagram)) {
    ++droppedDatagrams_;
    muxLog().Debug("incoming message is not a STUN message");
    return false;
  }
  auto m = ice::Decode(datagram);
  if (!m) {
    ++droppedDatagrams_;
    muxLog().Debugf("failed to decode STUN message: {}", m.error().Message());
    return false;
  }
  // Only a binding request may open a route; responses and indications from unknown addresses are
  // dropped before any table grows.
  if (m->method != ice::kMethodBinding || m->cls != ice::MessageClass::kRequest) {
    ++droppedDatagrams_;
    muxLog().Debugf("incoming message should be a STUN binding request, got {}", messageType(*m));
    return false;
  }
  auto ufrag = ufragFromSTUNMessage(*m);
  if (!ufrag) {
    ++droppedDatagrams_;
    muxLog().Debugf("could not find STUN username: {}", ufrag.error().Message());
    return false;
  }
  auto [created, conn] = getOrCreateConn(*ufrag, v6, addr, kMaxPeerAddrs);
  if (!conn) {
    ++refusedAddrs_;
    muxLog().Debug("too many addresses, dropping binding request",
                   {{"ufrag", *ufrag}, {"addr", addrKey(addr)}});
    return false;
  }
  // Only a new connection is announced, so a second address joining it yields no second candidate.
  // With 32 candidates waiting, the next is refused and its connection removed, which lets a later
  // request from that party start afresh.
  if (created && !queue_.TryPush(Candidate{.Ufrag = *ufrag, .Addr = addr})) {
    ++refusedCandidates_;
    muxLog().Debug("queue full, dropping incoming candidate",
                   {{"ufrag", *ufrag}, {"addr", addrKey(addr)}});
    // As the connection's own Close would, without taking a reference on the mux here: the
    // read task must never be the one that destroys it.
    RemoveConnByUfrag(*ufrag);
    return false;
  }
  // The opening request is queued too, so whoever accepts the candidate can read and answer it.
  return push(*conn, std::move(buf), addr);
}

bool UDPMux::push(muxedConnection& conn, base::Buffer buf, const base::Endpoint& addr) {
  // Never waits: with 128 datagrams unread the next one is counted and dropped, so one slow reader
  // cannot stall the others.
  if (auto pushed = conn.Push(std::move(buf), addr); !pushed) {
    ++refusedDatagrams_;
    muxLog().Debugf("could not push packet: {}", pushed.error().Message());
    return false;
  }
  return true;
}

}  // namespace p2p::webrtc::udpmux
