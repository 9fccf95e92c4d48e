#pragma once

// One yamux stream: a bidirectional byte stream inside a session, with its own flow-control
// windows. Threading: one reader and one writer may work at once; every call is thread-safe.
// Blocking: Read waits for data, Write for send window; deadlines bound both.
// Ownership: the session keeps the stream until both directions ended or it was reset; the
// stream holds the session weakly.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "p2p-stack/p2p/muxer/yamux/config.h"
#include "p2p-stack/p2p/muxer/yamux/frame.h"

namespace p2p::yamux {

class Session;

class Stream {
 public:
  Stream(std::weak_ptr<Session> session, uint32_t id, const Config& config,
         std::shared_ptr<MemoryManager> memory);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] uint32_t ID() const { return id_; }

  // At least one byte, base::kEOF once the peer finished and every byte was read, or the error
  // that ended the stream.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf);
  // Writes every byte (in frames of at most MaxMessageSize, within the send window) or fails.
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data);
  // Finishes our direction: the peer reads to its end.
  base::Result<void> CloseWrite();
  // Discards whatever arrives from now on.
  base::Result<void> CloseRead();
  base::Result<void> Close();
  // Ends both directions at once; the peer sees a reset carrying `code`.
  base::Result<void> Reset(uint32_t code);
  void SetDeadline(std::optional<base::Time> t);
  void SetReadDeadline(std::optional<base::Time> t);
  void SetWriteDeadline(std::optional<base::Time> t);

 private:
  friend class Session;

  // Called by the session's receive task. Refusing data beyond the window is a protocol error.
  [[nodiscard]] base::Result<void> CheckIncoming(uint32_t length);
  void PushData(Session& session, base::Bytes data);
  void IncreaseSendWindow(uint32_t delta);
  void RemoteFinished();
  void RemoteReset(base::Error err);
  void SessionEnded(base::Error err);

  // The window update owed after a read, growing the window when the reader keeps up; 0 when
  // none is due yet. Called with mu_ held.
  uint32_t TakeWindowUpdate(base::Time now, base::Duration rtt);
  // True the one time the stream becomes finished (both directions ended, or reset); releases
  // its memory then. Called without mu_.
  bool MarkFinished();
  // MarkFinished, and leave the session. Not for the session's own tasks.
  void MaybeFinish();
  void SendControl(Session& session, uint16_t flags, uint32_t length);
  void SendControl(uint16_t flags, uint32_t length);

  const std::weak_ptr<Session> session_;
  const uint32_t id_;
  const Config config_;
  const std::shared_ptr<MemoryManager> memory_;

  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> recv_buf_;
  uint32_t recv_window_;      // the current size of our receive window
  uint64_t recv_credit_;      // bytes the peer may still send
  uint64_t consumed_ = 0;     // bytes read since our last window update
  base::Time last_update_{};  // when that update went out
  uint64_t send_window_ = kInitialWindow;
  bool remote_fin_ = false;
  bool local_fin_ = false;
  bool read_closed_ = false;
  bool finished_ = false;
  std::optional<base::Error> err_;  // reset or session end
  std::optional<base::Time> read_deadline_;
  std::optional<base::Time> write_deadline_;
};

}  // namespace p2p::yamux
