/*
 * Takes back the frames of lost packets and hands them out again from the front of each list. The
 * handlers' OnLost and AddPing append, the Get calls remove what fits into the given room, and
 * DropPackets empties a whole space. Initial and Handshake share one routine that tries CRYPTO
 * data before the other frames. A null from a Get call can mean that nothing fits, so the Has
 * calls are what tells whether frames still wait.
 */
#include "quic/retransmission_queue.h"

#include <fmt/format.h>

#include <utility>

#include "quic/internal/protocol/panic.h"
#include "quic/internal/wire/empty_frames.h"
#include "quic/internal/wire/stream_frame.h"

namespace quic {

using protocol::EncryptionLevel;

// The handlers keep references to the lists, not copies. The lists are declared first and so
// outlive them, and a copied queue would have handlers that still fill the old one's lists.
retransmissionQueue::retransmissionQueue()
    : initial_handler_(initial_crypto_data_, initial_),
      handshake_handler_(handshake_crypto_data_, handshake_),
      app_data_handler_(app_data_) {}

// The PING joins the end of the list, so it goes out after the frames that were lost before it.
void retransmissionQueue::AddPing(EncryptionLevel level) {
  auto ping = std::make_unique<wire::PingFrame>();
  switch (level) {
    case EncryptionLevel::kInitial:
      initial_.push_back(std::move(ping));
      return;
    case EncryptionLevel::kHandshake:
      handshake_.push_back(std::move(ping));
      return;
    case EncryptionLevel::k1RTT:
      app_data_.push_back(std::move(ping));
      return;
    default:
      protocol::Panic("unexpected encryption level");
  }
}

bool retransmissionQueue::HasInitialData() const {
  return !initial_crypto_data_.empty() || !initial_.empty();
}

bool retransmissionQueue::HasHandshakeData() const {
  return !handshake_crypto_data_.empty() || !handshake_.empty();
}

bool retransmissionQueue::HasAppData() const { return !app_data_.empty(); }

std::unique_ptr<wire::Frame> retransmissionQueue::GetCryptoSpaceFrame(CryptoList& crypto,
                                                                      FrameList& other,
                                                                      protocol::ByteCount max_len,
                                                                      protocol::Version v) {
  // MaybeSplitOffFrame has three outcomes. A piece means the front frame was too large: the piece
  // goes out and the rest stays in front. No piece and no split needed means the frame fits whole.
  // No piece although a split is needed means not even one data byte fits, and the other frames
  // get their chance below.
  if (!crypto.empty()) {
    auto [piece, split_needed] = crypto.front()->MaybeSplitOffFrame(max_len, v);
    if (piece) return std::make_unique<wire::CryptoFrame>(std::move(*piece));
    if (!split_needed) {
      std::unique_ptr<wire::Frame> whole = std::move(crypto.front());
      crypto.pop_front();
      return whole;
    }
  }
  if (!other.empty() && other.front()->Length(v) <= max_len) {
    std::unique_ptr<wire::Frame> f = std::move(other.front());
    other.pop_front();
    return f;
  }
  return nullptr;
}

std::unique_ptr<wire::Frame> retransmissionQueue::GetInitialFrame(protocol::ByteCount max_len,
                                                                  protocol::Version v) {
  return GetCryptoSpaceFrame(initial_crypto_data_, initial_, max_len, v);
}

std::unique_ptr<wire::Frame> retransmissionQueue::GetHandshakeFrame(protocol::ByteCount max_len,
                                                                    protocol::Version v) {
  return GetCryptoSpaceFrame(handshake_crypto_data_, handshake_, max_len, v);
}

std::unique_ptr<wire::Frame> retransmissionQueue::GetAppDataFrame(protocol::ByteCount max_len,
                                                                  protocol::Version v) {
  // There is no separate CRYPTO list here, so a CRYPTO frame lost in a 1-RTT packet is not split:
  // it waits, and holds up those behind it, until it fits whole.
  if (app_data_.empty() || app_data_.front()->Length(v) > max_len) return nullptr;
  std::unique_ptr<wire::Frame> f = std::move(app_data_.front());
  app_data_.pop_front();
  return f;
}

void retransmissionQueue::DropPackets(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::kInitial:
      initial_.clear();
      initial_crypto_data_.clear();
      return;
    case EncryptionLevel::kHandshake:
      handshake_.clear();
      handshake_crypto_data_.clear();
      return;
    default:
      protocol::Panic(fmt::format("unexpected encryption level: {}", protocol::String(level)));
  }
}

void retransmissionQueue::cryptoSpaceAckHandler::OnLost(std::unique_ptr<wire::Frame> f) {
  if (auto* crypto = dynamic_cast<wire::CryptoFrame*>(f.get())) {
    // The CRYPTO list owns its frames by their own type, so `f` gives up the object and a new
    // pointer takes it over. Without the release both would delete it.
    f.release();
    crypto_.emplace_back(crypto);
    return;
  }
  other_.push_back(std::move(f));
}

void retransmissionQueue::appDataAckHandler::OnLost(std::unique_ptr<wire::Frame> f) {
  if (dynamic_cast<const wire::StreamFrame*>(f.get()) != nullptr) {
    protocol::Panic("STREAM frames are handled with their respective streams.");
  }
  frames_.push_back(std::move(f));
}

}  // namespace quic
