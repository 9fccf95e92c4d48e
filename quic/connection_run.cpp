#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/sync.h"
#include "quic/connection.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/empty_frames.h"

namespace quic {

void connection::recordCloseError(base::Error err, bool immediate) {
  if (closeErr_.storeIfEmpty(
          std::make_shared<const closeError>(closeError{std::move(err), immediate}))) {
    closing_.store(true);
    wake_.Raise();
  }
}

base::Error connection::run() {
  // On every way out: queued packets give their buffers back, and the context ends with the
  // cause, which is what the waiting close operations and the application wait for.
  auto finish = [this](base::Error err) {
    // Closed on the loop that reads it; its peer's late datagrams reach the Transport again.
    pathSocket_.reset();
    runLoopThread_.Unbind();
    {
      std::lock_guard lock(receivedPacketMx_);
      receivedPackets_.Clear();
    }
    ctxCancel_(err);
    return err;
  };
  runLoopThread_.Bind();
  timer_ = std::make_unique<connectionTimer>(clock_);

  if (auto r = cryptoStreamHandler_->StartHandshake(ctx_); !r) return finish(r.error());
  if (auto r = handleHandshakeEvents(clock_.Now()); !r) return finish(r.error());
  if (perspective_ == protocol::Perspective::kClient) scheduleSending();

  runLoop();

  closeError cause = *closeErr_.load();
  (void)cryptoStreamHandler_->Close();
  handleCloseError(cause);
  if (tracer_ && tracer_->Close && cause.err.As<errCloseForRecreating>() == nullptr) {
    tracer_->Close();
  }
  logger_.Infof("Connection {} closed.", logID_);
  timer_->Stop();
  return finish(cause.err);
}

bool connection::updateConfig(std::function<void(Config&)> update) {
  {
    std::lock_guard lock(configMx_);
    pendingConfigUpdates_.push_back(std::move(update));
  }
  scheduleSending();
  return true;
}

void connection::applyConfigUpdates() {
  runLoopThread_.Check("connection::applyConfigUpdates");
  std::lock_guard lock(configMx_);
  if (pendingConfigUpdates_.empty()) return;
  for (auto& update : std::exchange(pendingConfigUpdates_, {})) update(config_);
  timing_.handshakeIdleTimeout = config_.HandshakeIdleTimeout;
  timing_.keepAlivePeriod = config_.KeepAlivePeriod;
}

void connection::runLoop() {
  for (;;) {
    if (framer_->QueuedTooManyControlFrames()) {
      closeLocal(qerr::ToError(
          qerr::TransportError{.ErrorCode = qerr::TransportErrorCode::kInternalError}));
      return;
    }
    if (closing_.load()) return;
    applyConfigUpdates();
    if (!pacingDeadline_.IsImmediately()) maybeResetTimer();

    if (!undecryptablePacketsToProcess_.empty()) {
      std::vector<receivedPacket> queue = std::exchange(undecryptablePacketsToProcess_, {});
      bool processed = false;
      {
        base::ScopeExit wake_readers([this] { readerWakes_.RaiseAll(); });
        for (receivedPacket& p : queue) {
          auto r = handleOnePacket(std::move(p));
          if (!r) {
            closeLocal(r.error());
            return;
          }
          processed = processed || *r;
        }
      }
      if (processed) continue;
    }

    if (readPathBeforePass_) readPathSocket();
    readPathBeforePass_ = true;
    auto processed = handlePackets();
    if (!processed) {
      closeLocal(processed.error());
      return;
    }
    // A waiting DATAGRAM keeps the loop turning only while it can leave: when congestion
    // control or the pacer holds it back, the timer (pacing deadline, loss and ACK alarms) and
    // received packets are what can let it go, and spinning would burn a core meanwhile.
    const bool datagram_can_leave =
        datagramQueue_->Peek() != nullptr && handshakeComplete_ &&
        sentPacketHandler_->SendMode(clock_.Now()) == ackhandler::SendMode::kSendAny;

    if (!(*processed || pacingDeadline_.IsImmediately() || datagram_can_leave)) {
      // The wait looks at the path socket too: the next pass need not read it first.
      readPathBeforePass_ = false;
      const base::Signal::WaitEnd end = waitForWork();
      if (end == base::Signal::WaitEnd::kDeadline) {
        timer_->SetRead();
      } else {
        // Woken: it may have been packets, a send request or the close; the pass below sees
        // to whichever it was (with nothing to send, sending packs nothing).
        if (closing_.load()) return;
        if (end == base::Signal::WaitEnd::kReadable) readPathSocket();
        if (auto r = handlePackets(); !r) {
          closeLocal(r.error());
          return;
        }
      }
    }

    const base::Time now = clock_.Now();
    // Due at its instant too: the timer fires then and will not fire again for that instant.
    if (auto loss_time = sentPacketHandler_->GetLossDetectionTimeout();
        loss_time && *loss_time <= now) {
      if (auto r = sentPacketHandler_->OnLossDetectionTimeout(now); !r) {
        closeLocal(r.error());
        return;
      }
    }
    if (timing_.KeepAliveDue(now, rttStats_)) {
      logger_.Debugf("Sending a keep-alive PING to keep the connection alive.");
      framer_->QueueControlFrame(std::make_unique<wire::PingFrame>());
      timing_.keepAlivePingSent = true;
    } else if (!handshakeComplete_ && timing_.HandshakeTimedOut(now)) {
      destroyImpl(qerr::ToError(qerr::HandshakeTimeoutError{}));
      return;
    } else if (timing_.IdleTimedOut(now, handshakeComplete_, rttStats_)) {
      destroyImpl(qerr::ToError(qerr::IdleTimeoutError{}));
      return;
    }

    if (closeErr_.load() != nullptr) return;
    if (auto r = triggerSending(now); !r) {
      closeLocal(r.error());
      return;
    }
    // Sending is synchronous: once the handshake level has nothing queued, the Finished is out.
    if (finishedUnsent_ && !handshakeStream_.HasData()) {
      finishedUnsent_ = false;
      handshakeSentChan_.Fire();
    }
  }
}

base::Signal::WaitEnd connection::waitForWork() {
  if (pathSocket_) return timer_->WaitOrReadable(wake_, pathSocket_->Fd());
  return timer_->Wait(wake_) ? base::Signal::WaitEnd::kDeadline : base::Signal::WaitEnd::kRaised;
}

void connection::maybeResetTimer() {
  runLoopThread_.Check("connection::maybeResetTimer");
  timer_->SetTimer(timing_.TimerDeadline(handshakeComplete_, rttStats_),
                   receivedPacketHandler_->GetAlarmTimeout(),
                   sentPacketHandler_->GetLossDetectionTimeout(), pacingDeadline_);
}

base::Result<void> connection::handleHandshakeComplete(base::Time now) {
  runLoopThread_.Check("connection::handleHandshakeComplete");
  base::ScopeExit fire([this] { handshakeCompleteChan_.Fire(); });
  undecryptablePackets_.clear();
  connIDManager_->SetHandshakeComplete();
  connIDGenerator_->SetHandshakeComplete();
  if (tracer_ && tracer_->ChoseALPN) {
    tracer_->ChoseALPN(cryptoStreamHandler_->ConnectionState().NegotiatedProtocol);
  }
  if (perspective_ == protocol::Perspective::kClient) {
    applyTransportParameters();
    finishedUnsent_ = true;
    return {};
  }

  if (auto r = handleHandshakeConfirmed(now); !r) return r;
  auto ticket = cryptoStreamHandler_->GetSessionTicket();
  if (!ticket) return std::unexpected(ticket.error());
  if (!ticket->empty()) {
    (void)oneRTTStream_.Write(*ticket);
    while (oneRTTStream_.HasData()) {
      queueControlFrame(std::make_unique<wire::CryptoFrame>(
          oneRTTStream_.PopCryptoFrame(kMaxPostHandshakeCryptoFrameSize)));
    }
  }
  if (tokenGenerator_ != nullptr) {
    auto token = std::make_unique<wire::NewTokenFrame>();
    token->Token = tokenGenerator_->NewToken(conn_->RemoteAddr());
    queueControlFrame(std::move(token));
  }
  queueControlFrame(std::make_unique<wire::HandshakeDoneFrame>());
  return {};
}

base::Result<void> connection::handleHandshakeConfirmed(base::Time now) {
  runLoopThread_.Check("connection::handleHandshakeConfirmed");
  if (auto r = dropEncryptionLevel(protocol::EncryptionLevel::kHandshake, now); !r) return r;
  handshakeConfirmed_ = true;
  cryptoStreamHandler_->SetHandshakeConfirmed();
  if (!config_.DisablePathMTUDiscovery && conn_->capabilities().DF && mtuDiscoverer_) {
    mtuDiscoverer_->Start(now);
  }
  return {};
}

base::Result<void> connection::dropEncryptionLevel(protocol::EncryptionLevel level,
                                                   base::Time now) {
  if (tracer_ && tracer_->DroppedEncryptionLevel) tracer_->DroppedEncryptionLevel(level);
  sentPacketHandler_->DropPackets(level, now);
  receivedPacketHandler_->DropPackets(level);
  switch (level) {
    case protocol::EncryptionLevel::kInitial:
      droppedInitialKeys_ = true;
      cryptoStreamHandler_->DiscardInitialKeys();
      retransmissionQueue_.DropPackets(level);
      return cryptoStreamManager_->Drop(level);
    case protocol::EncryptionLevel::k0RTT:
      streamsMap_->ResetFor0RTT();
      framer_->Handle0RTTRejection();
      return connFlowController_->Reset();
    case protocol::EncryptionLevel::kHandshake:
      retransmissionQueue_.DropPackets(level);
      return cryptoStreamManager_->Drop(level);
    default:
      return {};
  }
}

}  // namespace quic
