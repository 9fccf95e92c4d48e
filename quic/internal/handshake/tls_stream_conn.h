#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "quic/internal/handshake/quic_tls_conn.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/tls_session.h"

namespace quic::handshake {

// The byte stream TLS records travel over. Read gives at least one byte or an error (base::kEOF
// at the end); Write writes every byte or fails. One reader and one writer may use it at once.
class RecordStream {
 public:
  virtual ~RecordStream() = default;
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  [[nodiscard]] virtual base::Result<size_t> Write(base::ByteSpan data) = 0;
};

// One GnuTLS session with its record layer over a byte stream (TLS 1.3 only, no tickets when the
// configuration disables them). The handshake runs first, on one thread; afterwards one reader
// and one writer may work at once. Blocking calls end only through the stream: its deadlines, or
// closing it. `stream` must outlive the connection.
class tlsStreamConn final : public tlsSession {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<tlsStreamConn>> NewClient(TLSConfig config,
                                                                              RecordStream& stream);
  // The server reads the ClientHello itself before GnuTLS does, when the configuration has a
  // per-client callback, so that the callback's answer shapes the whole handshake.
  [[nodiscard]] static base::Result<std::unique_ptr<tlsStreamConn>> NewServer(TLSConfig config,
                                                                              RecordStream& stream);

  // The whole handshake. `ctx` is what the server's per-client callbacks see.
  [[nodiscard]] base::Result<void> Handshake(const base::Context& ctx);
  // Application data; base::kEOF once the peer closed its side (or its stream ended between
  // records).
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf);
  // All of `data` or an error; after a failed write the connection writes no more.
  [[nodiscard]] base::Result<size_t> Write(base::ByteSpan data);
  // Tells the peer that we send no more (close_notify); the stream stays open. Fails instead of
  // waiting while a write is in progress.
  [[nodiscard]] base::Result<void> CloseWrite();
  [[nodiscard]] TLSConnectionState ConnectionState() const;

 private:
  friend struct tlsStreamCallbacks;
  tlsStreamConn(TLSConfig config, RecordStream& stream);
  [[nodiscard]] base::Result<void> Setup(bool server);
  // Server: collects the ClientHello's records for the per-client callbacks and replays them
  // to GnuTLS afterwards.
  [[nodiscard]] base::Result<void> ApplyPerClientConfig(const base::Context& ctx);
  // The stream's error behind a GnuTLS transport failure, else the failure itself.
  [[nodiscard]] base::Error StreamError(int rv, const std::optional<base::Error>& stream_err);
  [[nodiscard]] base::Error HandshakeFailed(int rv);

  RecordStream& stream_;
  // Bytes read before GnuTLS was ready for them; its pull takes them first.
  base::Bytes replay_;
  size_t replayed_ = 0;
  bool done_ = false;
  // Each touched by one side only: the reader's pull, and the writer's push.
  std::optional<base::Error> read_err_;
  std::optional<base::Error> write_err_;
  // The writer and CloseWrite both send records.
  base::Mutex write_mu_;
  std::optional<base::Error> write_failed_;
};

}  // namespace quic::handshake
