/*
 * Sets up a secured connection and then carries its data as frames, each a two-byte length
 * followed by ciphertext and tag. New runs the handshake on a bounded task and hands out the
 * session if that succeeds; the handshake fills `enc_` and `dec_`, without which Write and Read
 * return errors. Write cuts data into chunks and seals each into one frame. Read opens one frame
 * at a time and queues what the caller's buffer cannot take, so later reads drain the queue before
 * touching the connection. Reading and writing hold separate locks, while Close and the deadline
 * setters hold none.
 */
#include "p2p-stack/p2p/security/noise/session.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "p2p-stack/p2p/security/handshake/bounded.h"

namespace p2p::noise {
namespace {

// Length prefix and tag around each transport message.
constexpr size_t kFrameOverhead = kLengthPrefixLength + kTagLen;
constexpr size_t kReadBufferSize = 4096;

}  // namespace

// Members are initialized in the order the class declares them, not the order written here.
// `insecure_conn_` must stay declared before `insecure_reader_`, which is built from it; the
// parameter `conn` has been moved from by then.
SecureSession::SecureSession(std::shared_ptr<network::RawConn> conn, SessionConfig config)
    : initiator_(config.Initiator),
      check_peer_id_(config.CheckPeerID),
      local_id_(std::move(config.LocalID)),
      local_key_(std::move(config.LocalKey)),
      remote_id_(std::move(config.RemoteID)),
      insecure_conn_(std::move(conn)),
      insecure_reader_(insecure_conn_, kReadBufferSize),
      prologue_(std::move(config.Prologue)),
      initiator_early_data_handler_(std::move(config.InitiatorEarlyDataHandler)),
      responder_early_data_handler_(std::move(config.ResponderEarlyDataHandler)) {}

base::Result<std::shared_ptr<SecureSession>> SecureSession::New(
    const base::Context& ctx, std::shared_ptr<network::RawConn> conn, SessionConfig config) {
  // The constructor is private, so std::make_shared could not call it. `conn` is copied because it
  // is still needed below to bound the handshake and to close on failure.
  std::shared_ptr<SecureSession> session(new SecureSession(conn, std::move(config)));
  auto result = handshake::RunBounded(ctx, *conn, "Noise handshake",
                                      [&] { return session->RunHandshake(ctx); });
  if (!result) {
    (void)conn->Close();
    return std::unexpected(result.error());
  }
  return session;
}

// Takes no lock: a Read blocked on the connection holds `read_lock_`, and waiting for it here
// would keep Close from unblocking it.
base::Result<void> SecureSession::Close() { return insecure_conn_->Close(); }
network::NetAddr SecureSession::LocalAddr() const { return insecure_conn_->LocalAddr(); }
network::NetAddr SecureSession::RemoteAddr() const { return insecure_conn_->RemoteAddr(); }

base::Result<void> SecureSession::SetDeadline(std::optional<base::Time> t) {
  return insecure_conn_->SetDeadline(t);
}
base::Result<void> SecureSession::SetReadDeadline(std::optional<base::Time> t) {
  return insecure_conn_->SetReadDeadline(t);
}
base::Result<void> SecureSession::SetWriteDeadline(std::optional<base::Time> t) {
  return insecure_conn_->SetWriteDeadline(t);
}

// The prefix is big-endian: bytes 0x00 0x14 mean 20. Errors pass through unchanged, so an end of
// stream before the first prefix byte stays base::kEOF for the caller, while one inside the prefix
// is an unexpected EOF.
base::Result<size_t> SecureSession::ReadLength() {
  uint8_t prefix[kLengthPrefixLength];
  if (auto ok = insecure_reader_.ReadFull(prefix); !ok) return std::unexpected(ok.error());
  return base::LoadUint16(prefix);
}

base::Result<size_t> SecureSession::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_lock_);
  // Queued plaintext comes first, or bytes would be delivered out of order. A read is not topped
  // up from the next message: with 5 bytes queued and room for 10, it returns 5.
  if (qbuf_) {
    const std::span<const uint8_t> queued = qbuf_.Data().subspan(qseek_);
    const size_t n = std::min(buf.size(), queued.size());
    std::copy_n(queued.begin(), n, buf.begin());
    qseek_ += n;
    if (qseek_ == qbuf_.Data().size()) {
      (void)qbuf_.Release();
      qseek_ = 0;
    }
    return n;
  }
  // Without this an empty buffer would block waiting for a frame it cannot receive.
  if (buf.empty()) return 0;
  // A message with no plaintext is skipped: returning 0 for it would read as the end of stream.
  while (true) {
    auto length = ReadLength();
    if (!length) return std::unexpected(length.error());
    if (!dec_) return std::unexpected(base::Error("cannot decrypt, handshake incomplete"));
    const size_t n = *length;
    // The comparison is with the ciphertext length, tag included. A 100-byte message arrives as
    // 116 bytes, so a 115-byte buffer takes the pooled path below although the plaintext would
    // fit.
    if (buf.size() >= n) {
      // The caller's buffer holds the ciphertext: open it where it lands.
      auto body = buf.first(n);
      if (auto ok = insecure_reader_.ReadFull(body); !ok) return std::unexpected(ok.error());
      auto plain = dec_->DecryptWithAd({}, body, body);
      if (!plain) return plain;
      if (*plain == 0) continue;
      return plain;
    }
    base::Buffer cipher = base::SharedBufferPool().Get(n);
    if (auto ok = insecure_reader_.ReadFull(cipher.Data()); !ok) {
      return std::unexpected(ok.error());
    }
    auto plain = dec_->DecryptWithAd({}, cipher.Data(), cipher.Data());
    if (!plain) return plain;
    if (*plain == 0) continue;
    (void)cipher.SetLen(*plain);
    const size_t copied = std::min(buf.size(), *plain);
    std::copy_n(cipher.Data().begin(), copied, buf.begin());
    if (copied < *plain) {
      // SetLen has already cut the buffer to the plaintext, so the queue ends there and the tag is
      // not handed out.
      qbuf_ = std::move(cipher);
      qseek_ = copied;
    }
    return copied;
  }
}

base::Result<size_t> SecureSession::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(write_lock_);
  if (data.empty()) return 0;
  if (!enc_) return std::unexpected(base::Error("cannot encrypt, handshake incomplete"));
  // One buffer, sized for the largest frame needed, serves all chunks. 100 bytes need 118; 70000
  // bytes need the full 65537, reused for chunks of 65519 and 4481.
  const size_t size = data.size() <= kMaxPlaintextLength - 1 ? data.size() + kFrameOverhead
                                                             : kMaxMessageLen + kLengthPrefixLength;
  base::Buffer buf = base::SharedBufferPool().Get(size);
  for (size_t done = 0; done < data.size();) {
    const auto chunk = data.subspan(done, std::min(kMaxPlaintextLength, data.size() - done));
    // Sealed two bytes in, leaving room for the prefix, so that prefix and ciphertext go out in a
    // single raw write.
    auto sealed = enc_->EncryptWithAd({}, chunk, buf.Data().subspan(kLengthPrefixLength));
    if (!sealed) return std::unexpected(sealed.error());
    base::StoreUint16(buf.Data(), static_cast<uint16_t>(*sealed));
    const auto frame = buf.Data().first(kLengthPrefixLength + *sealed);
    auto written = insecure_conn_->Write(frame);
    if (!written) return std::unexpected(written.error());
    // Part of a frame on the wire would make the peer take later bytes for the rest of it, so a
    // short write is an error and not retried.
    if (*written != frame.size()) {
      return std::unexpected(
          base::Error(fmt::format("short write: {} of {} bytes", *written, frame.size())));
    }
    done += chunk.size();
  }
  return data.size();
}

}  // namespace p2p::noise
