#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/testing/keyed_crypto_setup.h"

namespace quic::testing {

// A handshake driver for connection tests: the real packet protection of FakeCryptoSetup (make
// a level's keys unavailable through Keys()) and the events the test queues, handed out by
// NextEvent in order. Queue events before the connection runs; the flags are safe to read from
// the test while it runs.
class ScriptedCryptoSetup final : public KeyedCryptoSetup {
 public:
  using KeyedCryptoSetup::KeyedCryptoSetup;

  void Queue(handshake::Event ev) { events_.push_back(std::move(ev)); }
  // Fails StartHandshake with `err`.
  void FailStart(base::Error err) { start_error_ = std::move(err); }

  void ChangeConnectionID(const protocol::ConnectionID& id) override {
    Keys().ChangeConnectionID(id);
  }
  [[nodiscard]] base::Result<void> Close() override {
    closed.store(true);
    return {};
  }
  [[nodiscard]] handshake::ConnectionState ConnectionState() const override { return {}; }
  void DiscardInitialKeys() override {
    KeyedCryptoSetup::DiscardInitialKeys();
    discarded_initial_keys.store(true);
  }
  [[nodiscard]] base::Result<base::Bytes> GetSessionTicket() override { return session_ticket; }
  [[nodiscard]] base::Result<void> HandleMessage(base::ByteSpan,
                                                 protocol::EncryptionLevel) override {
    return {};
  }
  [[nodiscard]] handshake::Event NextEvent() override {
    if (events_.empty()) return {};
    handshake::Event ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  void SetHandshakeConfirmed() override { confirmed.store(true); }
  [[nodiscard]] base::Result<void> SetLargest1RTTAcked(protocol::PacketNumber) override {
    return {};
  }
  [[nodiscard]] base::Result<void> StartHandshake(const base::Context&) override {
    if (start_error_) return std::unexpected(*start_error_);
    return {};
  }

  base::Bytes session_ticket;  // what GetSessionTicket hands out; set before the connection runs
  std::atomic<bool> closed{false};
  std::atomic<bool> confirmed{false};
  std::atomic<bool> discarded_initial_keys{false};

 private:
  std::deque<handshake::Event> events_;
  std::optional<base::Error> start_error_;
};

}  // namespace quic::testing
