/*
 * Serves the QUIC stream and connection interfaces from memory, so a test can play the peer
 * without a network. A stream replays scripted reads and logs what is done to it. A connection
 * feeds AcceptStream and ReceiveDatagram from two queues, and both a local and a peer close go
 * through closeWith. That stores the error under mu_ and then cancels life_, which wakes calls
 * blocked in waitFor. Errors set by the Fail methods stay in force until replaced.
 */
#include "p2p-stack/p2p/transport/quic/testing/fake_quic_conn.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/select.h"
#include "quic/errors.h"

namespace p2p::quic::testing {

FakeQUICStream::FakeQUICStream(::quic::protocol::StreamID id) : id_(id) {}

// Only logged: a later Write still succeeds unless FailWrites was called.
void FakeQUICStream::CancelWrite(::quic::wire::StreamErrorCode code) {
  std::lock_guard lock(mu_);
  calls_.log.push_back(fmt::format("CancelWrite {}", code));
}

base::Result<void> FakeQUICStream::Close() {
  std::lock_guard lock(mu_);
  calls_.log.emplace_back("Close");
  return {};
}

base::Result<void> FakeQUICStream::SetWriteDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  calls_.write_deadline = t;
  return {};
}

::quic::IOResult FakeQUICStream::Write(base::ByteSpan p) {
  std::lock_guard lock(mu_);
  // A failed write returns before the log line, so the log holds accepted writes only, by size and
  // without their bytes.
  if (writeErr_) return {.n = 0, .err = writeErr_};
  calls_.log.push_back(fmt::format("Write {}", p.size()));
  return {.n = p.size(), .err = std::nullopt};
}

void FakeQUICStream::CancelRead(::quic::wire::StreamErrorCode code) {
  std::lock_guard lock(mu_);
  calls_.log.push_back(fmt::format("CancelRead {}", code));
}

::quic::IOResult FakeQUICStream::Read(std::span<uint8_t> p) {
  std::lock_guard lock(mu_);
  // With nothing scripted the stream is at its end at once; Read never waits for a later
  // ScriptRead.
  if (reads_.empty()) return {.n = 0, .err = base::kEOF};
  Scripted& next = reads_.front();
  // One script may span several Reads. Five scripted bytes read through a 3-byte buffer give 3,
  // then 2, and the second Read removes the entry. With an error attached, both Reads carry it,
  // and later ones give 0 bytes with the same error.
  const size_t n = std::min(p.size(), next.data.size());
  std::copy_n(next.data.begin(), n, p.begin());
  next.data.erase(next.data.begin(), next.data.begin() + static_cast<std::ptrdiff_t>(n));
  // An error stays, as a QUIC stream repeats it to every later Read.
  if (next.err) return {.n = n, .err = next.err};
  // Reached only without an error, so an entry scripted with one is never removed and hides
  // whatever was scripted after it.
  if (next.data.empty()) reads_.pop_front();
  return {.n = n, .err = std::nullopt};
}

base::Result<void> FakeQUICStream::SetReadDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  calls_.read_deadline = t;
  return {};
}

base::Result<void> FakeQUICStream::SetDeadline(std::optional<base::Time> t) {
  std::lock_guard lock(mu_);
  calls_.read_deadline = t;
  calls_.write_deadline = t;
  return {};
}

void FakeQUICStream::ScriptRead(base::Bytes data, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  reads_.push_back({std::move(data), std::move(err)});
}

void FakeQUICStream::FailWrites(base::Error err) {
  std::lock_guard lock(mu_);
  writeErr_ = std::move(err);
}

FakeQUICStream::Calls FakeQUICStream::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The life context hangs off the background context, so nothing but closeWith ends it.
FakeQUICConnection::FakeQUICConnection(const base::Endpoint& local, const base::Endpoint& remote)
    : local_(local), remote_(remote), life_(base::WithCancel(base::Background())) {}

// Exactly one of the three handlers has to fill `out` before Wait returns, since it is
// dereferenced unchecked. mu_ is not held while waiting, so pushes and closes from other threads
// can get through.
template <typename T>
base::Result<T> FakeQUICConnection::waitFor(base::Chan<T>& chan, const base::Context& ctx) {
  std::optional<base::Result<T>> out;
  base::Select()
      .OnReceive(chan, [&](T v) { out = std::move(v); })
      .OnDone(ctx, [&] { out = std::unexpected(ctx.Cause()); })
      .OnDone(life_.first,
              [&] {
                // closeErr_ is set by now: closeWith stores it before it cancels life_.
                std::lock_guard lock(mu_);
                out = std::unexpected(*closeErr_);
              })
      .Wait();
  return std::move(*out);
}

base::Result<std::shared_ptr<::quic::Stream>> FakeQUICConnection::AcceptStream(
    const base::Context& ctx) {
  return waitFor(streams_, ctx);
}

// Fails at once instead of blocking until `ctx` ends.
base::Result<std::shared_ptr<::quic::ReceiveStream>> FakeQUICConnection::AcceptUniStream(
    const base::Context& /*ctx*/) {
  return std::unexpected(base::Error("fake connection has no unidirectional streams"));
}

base::Result<void> FakeQUICConnection::CloseWithError(::quic::qerr::ApplicationErrorCode code,
                                                      std::string_view reason) {
  // Counted before closeWith decides whether this close takes effect, so repeated closes show up
  // in closeCalls() and still return success.
  ++closeCalls_;
  closeWith(::quic::qerr::ToError(::quic::qerr::ApplicationError{
                .Remote = false, .ErrorCode = code, .ErrorMessage = std::string(reason)}),
            code, std::string(reason));
  return {};
}

// Leaves closeCalls_ alone, so that count covers local closes only. After CloseByPeer(7), a
// CloseWithError(0, "") leaves closed() at code 7 while closeCalls() is 1.
void FakeQUICConnection::CloseByPeer(::quic::qerr::ApplicationErrorCode code) {
  closeWith(
      ::quic::qerr::ToError(::quic::qerr::ApplicationError{.Remote = true, .ErrorCode = code}),
      code, "");
}

void FakeQUICConnection::closeWith(base::Error err, ::quic::qerr::ApplicationErrorCode code,
                                   std::string reason) {
  {
    std::lock_guard lock(mu_);
    // The first close wins; a later one changes neither the error nor the recorded code and
    // reason.
    if (closeErr_) return;
    closeErr_ = err;
    closed_ = std::pair{code, std::move(reason)};
  }
  // Cancelled outside the lock because the waiters this wakes take mu_ to read closeErr_.
  life_.second(err);
}

::quic::ConnectionState FakeQUICConnection::ConnectionState() {
  std::lock_guard lock(mu_);
  return ::quic::ConnectionState{.TLS = {.PeerCertificates = peerCertificates_},
                                 .SupportsDatagrams = true,
                                 .Version = ::quic::protocol::kVersion1};
}

void FakeQUICConnection::SetPeerCertificates(std::vector<base::Bytes> certs) {
  std::lock_guard lock(mu_);
  peerCertificates_ = std::move(certs);
}

base::Result<std::shared_ptr<::quic::Stream>> FakeQUICConnection::OpenStream() {
  return OpenStreamSync(base::Background());
}

base::Result<std::shared_ptr<::quic::Stream>> FakeQUICConnection::OpenStreamSync(
    const base::Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  // A closed connection reports its close error even when FailOpen set another one.
  if (closeErr_) return std::unexpected(*closeErr_);
  if (openErr_) return std::unexpected(*openErr_);
  // The test reaches the same object through lastOpened(), so it can script reads or inspect calls
  // on the stream the transport is using.
  lastOpened_ = std::make_shared<FakeQUICStream>(
      ::quic::protocol::StreamID{static_cast<int64_t>(nextStream_)});
  // IDs run 0, 4, 8: QUIC keeps the initiator and the direction in the two low bits, so streams of
  // one kind are four apart.
  nextStream_ += 4;
  return lastOpened_;
}

base::Result<std::shared_ptr<::quic::SendStream>> FakeQUICConnection::OpenUniStream() {
  return std::unexpected(base::Error("fake connection has no unidirectional streams"));
}

base::Result<std::shared_ptr<::quic::SendStream>> FakeQUICConnection::OpenUniStreamSync(
    const base::Context& /*ctx*/) {
  return OpenUniStream();
}

base::Result<base::Bytes> FakeQUICConnection::ReceiveDatagram(const base::Context& ctx) {
  return waitFor(datagrams_, ctx);
}

base::Result<void> FakeQUICConnection::SendDatagram(base::ByteSpan payload) {
  std::lock_guard lock(mu_);
  if (sendErr_) return std::unexpected(*sendErr_);
  // Copied because the span's bytes belong to the caller; a send refused above is not recorded.
  sent_.emplace_back(payload.begin(), payload.end());
  return {};
}

// Does not wait for room, and a refused push goes unreported, so a test should keep no more than
// 64 streams unaccepted.
void FakeQUICConnection::PushStream(std::shared_ptr<::quic::Stream> s) {
  (void)streams_.TryPush(std::move(s));
}

// The same holds here, with room for 1024 datagrams.
void FakeQUICConnection::PushDatagram(base::Bytes payload) {
  (void)datagrams_.TryPush(std::move(payload));
}

void FakeQUICConnection::FailOpen(base::Error err) {
  std::lock_guard lock(mu_);
  openErr_ = std::move(err);
}

void FakeQUICConnection::FailSends(base::Error err) {
  std::lock_guard lock(mu_);
  sendErr_ = std::move(err);
}

std::vector<base::Bytes> FakeQUICConnection::sentDatagrams() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::shared_ptr<FakeQUICStream> FakeQUICConnection::lastOpened() const {
  std::lock_guard lock(mu_);
  return lastOpened_;
}

std::optional<std::pair<::quic::qerr::ApplicationErrorCode, std::string>>
FakeQUICConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace p2p::quic::testing
