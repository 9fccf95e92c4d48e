/*
 * Runs many streams over one connection with three tasks: one writes queued frames, one reads and
 * dispatches incoming ones, one sends pings. Outgoing frames are encoded into a queue that
 * SendLoop() drains in order; incoming ones go through HandleFrame() to a stream, a pending ping
 * or the go-away state. The stream table, the queues, the pings and the end state share mu_, which
 * is not held while waiting or using the connection. The first call of MarkEnded() fixes the error
 * the session ends with, and closed_ then wakes whoever waits.
 */
#include "p2p-stack/p2p/muxer/yamux/session.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/select.h"
#include "p2p-stack/p2p/muxer/yamux/errors.h"

namespace p2p::yamux {

namespace {

// Caps the scratch buffer for skipped payloads, whatever length the frame announces.
constexpr size_t kDiscardChunk = 16 * 1024;
// Frames gathered into one write before it goes out without waiting for more.
constexpr size_t kCoalesceBytes = 64 * 1024;

// Copies header and payload into one buffer, so the caller's payload need not outlive the call.
// Length is taken from the header as it stands, since only in data frames is it a payload size.
base::Bytes EncodeFrame(const Header& h, base::ByteSpan payload) {
  auto header = EncodeHeader(h);
  base::Bytes out(kHeaderSize + payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

// Reads the type from byte 1 of the encoded header. The test must match what Send() counts, or
// queued_control_ would drift.
bool IsControl(const base::Bytes& frame) {
  return frame[1] != static_cast<uint8_t>(FrameType::kData);
}

// Wraps ErrProtocol so that ReceiveLoop() can recognise the case with Is() and send a go-away
// before closing.
base::Error ProtocolError(std::string text) {
  return base::Errorf("{}: {}", ErrProtocol, base::Error(std::move(text)));
}

}  // namespace

base::Result<void> VerifyConfig(const Config& config) {
  if (config.AcceptBacklog <= 0) return std::unexpected(base::Error("backlog must be positive"));
  if (config.EnableKeepAlive && config.KeepAliveInterval <= base::Duration::zero()) {
    return std::unexpected(base::Error("keep-alive interval must be positive"));
  }
  // Needed even with keep-alive off, because KeepAliveLoop() measures in both cases and a zero
  // interval would make it ping without pause.
  if (config.MeasureRTTInterval <= base::Duration::zero()) {
    return std::unexpected(base::Error("rtt measurement interval must be positive"));
  }
  // Opening frames announce the window as its excess over 256 KiB; a smaller setting would make
  // that unsigned subtraction wrap.
  if (config.InitialStreamWindowSize < kInitialWindow) {
    return std::unexpected(base::Error("InitialStreamWindowSize must be larger or equal 256 kB"));
  }
  if (config.MaxStreamWindowSize < config.InitialStreamWindowSize) {
    return std::unexpected(
        base::Error("MaxStreamWindowSize must be larger than the InitialStreamWindowSize"));
  }
  if (config.MaxMessageSize < 1024) {
    return std::unexpected(base::Error("MaxMessageSize must be greater than a kilobyte"));
  }
  // ReadFull() casts this to size_t, where a negative value would turn into a huge one.
  if (config.ReadBufSize < 0) return std::unexpected(base::Error("negative read buffer size"));
  if (config.Clock == nullptr) return std::unexpected(base::Error("no clock"));
  return {};
}

base::Result<std::shared_ptr<Session>> Session::Server(std::shared_ptr<network::RawConn> conn,
                                                       const Config& config,
                                                       MemoryManagerFactory memory) {
  if (auto ok = VerifyConfig(config); !ok) return std::unexpected(ok.error());
  std::shared_ptr<Session> s(new Session(std::move(conn), config, false, std::move(memory)));
  // Started only once the shared_ptr exists: the receive task may create a stream at once, and
  // NewStream() needs weak_from_this() to work.
  s->Start();
  return s;
}

base::Result<std::shared_ptr<Session>> Session::Client(std::shared_ptr<network::RawConn> conn,
                                                       const Config& config,
                                                       MemoryManagerFactory memory) {
  if (auto ok = VerifyConfig(config); !ok) return std::unexpected(ok.error());
  std::shared_ptr<Session> s(new Session(std::move(conn), config, true, std::move(memory)));
  s->Start();
  return s;
}

// A client numbers its streams 1, 3, 5 and a server 2, 4, 6, so both sides can open streams at
// once without agreeing on IDs. The clock is dereferenced here, which relies on VerifyConfig()
// having run.
Session::Session(std::shared_ptr<network::RawConn> conn, const Config& config, bool client,
                 MemoryManagerFactory memory)
    : conn_(std::move(conn)),
      config_(config),
      client_(client),
      memory_(std::move(memory)),
      clock_(*config.Clock),
      next_id_(client ? 1 : 2) {}

void Session::Start() {
  send_task_.emplace([this](const base::Context& ctx) { SendLoop(ctx); },
                     base::TaskOptions{.name = "yamux-send"});
  receive_task_.emplace([this](const base::Context& ctx) { ReceiveLoop(ctx); },
                        base::TaskOptions{.name = "yamux-recv"});
  keepalive_task_.emplace([this](const base::Context& ctx) { KeepAliveLoop(ctx); },
                          base::TaskOptions{.name = "yamux-keepalive"});
}

// The tasks use this object, so they are torn down before its members go. Close() comes first
// because it fires closed_ and closes the connection, which lets the loops return.
Session::~Session() {
  (void)Close(ErrSessionShutdown, std::nullopt);
  keepalive_task_.reset();
  receive_task_.reset();
  send_task_.reset();
}

// Reserves the initial window before the stream exists. If that is denied, no stream will own the
// span, so it is finished here. Without a factory the stream gets a null memory manager.
base::Result<std::shared_ptr<Stream>> Session::NewStream(uint32_t id) {
  std::shared_ptr<MemoryManager> memory;
  if (memory_) {
    auto span = memory_();
    if (!span) return std::unexpected(span.error());
    memory = *span;
    if (auto r = memory->ReserveMemory(config_.InitialStreamWindowSize, 255); !r) {
      memory->Done();
      return std::unexpected(r.error());
    }
  }
  return std::make_shared<Stream>(weak_from_this(), id, config_, std::move(memory));
}

// Returns without waiting for the peer's ACK; ctx is looked at once, on entry. An ID taken here is
// not given back if creating the stream fails.
base::Result<std::shared_ptr<Stream>> Session::OpenStream(const base::Context& ctx) {
  if (auto err = ctx.Err()) return std::unexpected(ctx.Cause());
  uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (end_err_) return std::unexpected(*end_err_);
    if (remote_goaway_) return std::unexpected(*remote_goaway_);
    // Stops before the addition below could wrap: a client's last ID is 4294967293, after which
    // next_id_ is 4294967295 and further calls fail.
    if (next_id_ < 1 || next_id_ > UINT32_MAX - 2) return std::unexpected(ErrStreamsExhausted);
    id = next_id_;
    next_id_ += 2;
  }
  auto stream = NewStream(id);
  if (!stream) return std::unexpected(stream.error());
  {
    // The lock was free while the memory factory ran, so the session may have ended meanwhile. A
    // stream entered now would have missed the sweep in MarkEnded() and would not learn of the
    // end.
    std::lock_guard lock(mu_);
    if (end_err_) {
      (*stream)->SessionEnded(*end_err_);
      (*stream)->MarkFinished();
      return std::unexpected(*end_err_);
    }
    streams_[id] = *stream;
  }
  // The peer already assumes 256 KiB, so only the excess is sent: 0 with the default setting,
  // 786432 for a window of 1 MiB.
  Send({.Type = FrameType::kWindowUpdate,
        .Flags = kFlagSYN,
        .StreamID = id,
        .Length = config_.InitialStreamWindowSize - kInitialWindow});
  return *stream;
}

base::Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      // The raise is passed on while more remains, so every waiting caller gets its turn.
      if (!accept_queue_.empty()) {
        auto stream = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        if (!accept_queue_.empty()) accept_ready_.Raise();
        return stream;
      }
      // Tested after the queue, so streams queued before a go-away are still handed out; a session
      // end has emptied the queue. Raising again passes the news on to the next waiting caller.
      if (end_err_ || remote_goaway_) {
        accept_ready_.Raise();
        return std::unexpected(end_err_ ? *end_err_ : *remote_goaway_);
      }
    }
    base::Select().OnSignal(accept_ready_, [] {}).OnEvent(closed_, [] {}).Wait();
  }
}

// Only the call that ends the session waits and closes the connection; later ones return at once.
// It must not run on the send task, since it waits for send_finished_, which that task fires.
base::Result<void> Session::Close(base::Error cause, std::optional<uint32_t> goaway_code) {
  if (goaway_code) {
    std::lock_guard lock(mu_);
    // The go-away has to be queued before MarkEnded(): once end_err_ is set, the sender may find
    // an empty queue and stop. The flag keeps a second go-away from being queued.
    if (!end_err_ && !local_goaway_) {
      local_goaway_ = true;
      send_queue_.push_back(EncodeFrame({.Type = FrameType::kGoAway, .Length = *goaway_code}, {}));
      ++queued_control_;
      send_ready_.Raise();
    }
  }
  if (!MarkEnded(std::move(cause))) return {};
  // What was queued (the go-away above included) still goes out; the write time-out bounds it.
  (void)send_finished_.Wait(base::Background());
  return conn_->Close();
}

// Returns true to one caller only, whose error becomes the session's. Streams are copied out under
// the lock and told after it is released, so their code does not run with mu_ held.
bool Session::MarkEnded(base::Error err) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    if (end_err_) return false;
    end_err_ = err;
    for (auto& [id, stream] : streams_) streams.push_back(stream);
    streams_.clear();
    accept_queue_.clear();
  }
  for (auto& stream : streams) {
    stream->SessionEnded(err);
    stream->MarkFinished();
  }
  // Fired after end_err_ is set, so whoever wakes on it finds the reason in place.
  closed_.Fire();
  return true;
}

base::Error Session::EndError() const {
  std::lock_guard lock(mu_);
  return end_err_ ? *end_err_ : ErrSessionShutdown;
}

size_t Session::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// True means queued, not written. Frames are refused once the session has ended or the sender has
// stopped, because nobody would drain the queue. It does not wait for room; AwaitSendRoom() is the
// throttle, and it counts control frames only.
bool Session::Send(const Header& h, base::ByteSpan payload) {
  {
    std::lock_guard lock(mu_);
    if (end_err_ || send_done_) return false;
    send_queue_.push_back(EncodeFrame(h, payload));
    if (h.Type != FrameType::kData) ++queued_control_;
  }
  send_ready_.Raise();
  return true;
}

// Also returns when the session has ended, so a return does not promise that a frame can still be
// sent. The condition is checked again after each wake-up.
void Session::AwaitSendRoom() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (end_err_ || queued_control_ < kMaxQueuedControlFrames) return;
    }
    base::Select().OnSignal(send_room_, [] {}).OnEvent(closed_, [] {}).Wait();
  }
}

void Session::RemoveStream(uint32_t id) {
  std::lock_guard lock(mu_);
  // On a client, ID 2 gives false != true, so it is the peer's; ID 1 gives true != true, so it is
  // our own. Only a successful erase lowers the count, so removing a stream twice does no harm.
  bool theirs = (id % 2 == 1) != client_;
  if (streams_.erase(id) > 0 && theirs) --inbound_streams_;
}

void Session::SendLoop(const base::Context& /*ctx*/) {
  bool failed = false;
  while (true) {
    bool empty = false;
    bool coalesce = false;
    {
      std::lock_guard lock(mu_);
      empty = send_queue_.empty();
      // An end alone does not stop the loop: the queue is drained first, which is how the go-away
      // from Close() gets out.
      if (empty && end_err_) break;
      // No delay when the first frame is already large: a data frame of the default 64 KiB plus
      // its header is 65548 bytes, over the limit of 65536. An ending session does not wait
      // either.
      coalesce = !empty && config_.WriteCoalesceDelay > base::Duration::zero() && !end_err_ &&
                 send_queue_.front().size() < kCoalesceBytes;
    }
    if (empty) {
      base::Select().OnSignal(send_ready_, [] {}).OnEvent(closed_, [] {}).Wait();
      continue;
    }
    // A short wait lets small frames written close together leave in one write.
    if (coalesce) {
      base::Select()
          .OnEvent(closed_, [] {})
          .OnDeadline(clock_, clock_.Now() + config_.WriteCoalesceDelay, [] {})
          .Wait();
    }
    base::Bytes batch;
    {
      std::lock_guard lock(mu_);
      bool was_full = queued_control_ >= kMaxQueuedControlFrames;
      // Size is tested before a frame is added and frames are not split, so a batch may overshoot:
      // 40000 bytes gathered still take a frame of 65548, making 105548.
      while (!send_queue_.empty() && batch.size() < kCoalesceBytes) {
        auto& frame = send_queue_.front();
        if (IsControl(frame)) --queued_control_;
        batch.insert(batch.end(), frame.begin(), frame.end());
        send_queue_.pop_front();
      }
      if (was_full && queued_control_ < kMaxQueuedControlFrames) send_room_.Raise();
    }
    (void)conn_->SetWriteDeadline(base::Time::clock::now() + config_.ConnectionWriteTimeout);
    auto written = conn_->Write(batch);
    if (!written) {
      // A stalled peer ends the session here. Any other failure means the peer went away: the
      // receive task still reads what it sent before (a go-away telling why) and ends the session.
      if (written.error().IsTimeout()) {
        // Stays false if the session had already ended; then the Close() call that ended it closes
        // the connection once send_finished_ fires.
        failed = MarkEnded(base::Errorf("{}: {}", ErrSessionShutdown, written.error()));
      }
      break;
    }
  }
  {
    // Set under the same lock that empties the queue, so no Send() can slip a frame in afterwards.
    // Zeroing the count frees a caller in AwaitSendRoom() even if the session has not ended yet.
    std::lock_guard lock(mu_);
    send_done_ = true;
    send_queue_.clear();
    queued_control_ = 0;
  }
  send_finished_.Fire();
  send_room_.Raise();
  // A failed write leaves the reader blocked on a connection nobody will finish.
  if (failed) (void)conn_->Close();
}

// Fills the whole buffer or fails. Small requests such as headers go through read_buf_; large ones
// read straight into the destination, but only after the buffered bytes are used up, which keeps
// the order. With a 4096-byte buffer holding 500 bytes, a 10000-byte payload takes those 500 first
// and then reads directly until fewer than 4096 are left. No lock is taken, as the calls come from
// the receive task.
base::Result<void> Session::ReadFull(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (config_.ReadBufSize == 0 || buf.size() - done >= static_cast<size_t>(config_.ReadBufSize)) {
      if (read_pos_ < read_buf_.size()) {
        size_t n = std::min(buf.size() - done, read_buf_.size() - read_pos_);
        std::copy_n(read_buf_.begin() + static_cast<std::ptrdiff_t>(read_pos_), n,
                    buf.begin() + static_cast<std::ptrdiff_t>(done));
        read_pos_ += n;
        done += n;
        continue;
      }
      auto n = conn_->Read(buf.subspan(done));
      if (!n) return std::unexpected(n.error());
      done += *n;
      continue;
    }
    if (read_pos_ == read_buf_.size()) {
      read_buf_.resize(static_cast<size_t>(config_.ReadBufSize));
      auto n = conn_->Read(read_buf_);
      if (!n) {
        // The buffer was just resized to full length; left so, its contents would be served as
        // input by the next call.
        read_buf_.clear();
        read_pos_ = 0;
        return std::unexpected(n.error());
      }
      read_buf_.resize(*n);
      read_pos_ = 0;
    }
    size_t n = std::min(buf.size() - done, read_buf_.size() - read_pos_);
    std::copy_n(read_buf_.begin() + static_cast<std::ptrdiff_t>(read_pos_), n,
                buf.begin() + static_cast<std::ptrdiff_t>(done));
    read_pos_ += n;
    done += n;
  }
  return {};
}

// The payload must be consumed, or its bytes would be read as the next header. 40000 bytes go in
// steps of 16384, 16384 and 7232.
base::Result<void> Session::Discard(uint32_t length) {
  base::Bytes sink(std::min<size_t>(length, kDiscardChunk));
  while (length > 0) {
    size_t n = std::min<size_t>(length, sink.size());
    if (auto r = ReadFull(std::span(sink).first(n)); !r) return r;
    length -= static_cast<uint32_t>(n);
  }
  return {};
}

void Session::ReceiveLoop(const base::Context& /*ctx*/) {
  while (true) {
    // A peer that leaves our answers unread is not read either: what it can make us queue stays
    // bounded, and our write time-out ends the session if it never reads again.
    AwaitSendRoom();
    std::array<uint8_t, kHeaderSize> raw{};
    if (auto r = ReadFull(raw); !r) {
      // A peer's go-away tells why the connection ended.
      std::optional<base::Error> goaway;
      {
        std::lock_guard lock(mu_);
        goaway = remote_goaway_;
      }
      (void)Close(goaway ? *goaway : base::Errorf("{}: {}", ErrSessionShutdown, r.error()),
                  std::nullopt);
      return;
    }
    auto header = DecodeHeader(raw);
    base::Result<void> handled = header ? HandleFrame(*header)
                                        : base::Result<void>(std::unexpected(
                                              base::Errorf("{}: {}", ErrProtocol, header.error())));
    if (!handled) {
      // Only a protocol error is announced to the peer; other failures close without a go-away.
      bool protocol = handled.error().Is(ErrProtocol);
      (void)Close(handled.error(),
                  protocol ? std::optional<uint32_t>(kGoAwayProtocolError) : std::nullopt);
      return;
    }
  }
}

base::Result<void> Session::HandleFrame(const Header& h) {
  switch (h.Type) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      return HandleStreamFrame(h);
    case FrameType::kPing:
      HandlePing(h);
      return {};
    case FrameType::kGoAway: {
      base::Error err = NewGoAwayError(h.Length, true);
      {
        std::lock_guard lock(mu_);
        // The first go-away is kept, so a later one cannot change the reported reason. From here
        // on OpenStream() fails, and AcceptStream() does once its queue is empty.
        if (!remote_goaway_) remote_goaway_ = err;
      }
      accept_ready_.Raise();
      // Only an orderly go-away leaves the streams running; an error code ends the session.
      if (h.Length != kGoAwayNormal) (void)Close(err, std::nullopt);
      return {};
    }
  }
  return {};
}

// Has three results: a stream, a null pointer for a refused one, and an error for a broken
// numbering rule, which ends the session.
base::Result<std::shared_ptr<Stream>> Session::IncomingStream(const Header& h) {
  bool theirs = (h.StreamID % 2 == 1) != client_;
  if (h.StreamID == 0 || !theirs) {
    return std::unexpected(
        ProtocolError(fmt::format("SYN for stream {} of our numbering", h.StreamID)));
  }
  bool refuse = false;
  {
    std::lock_guard lock(mu_);
    if (streams_.contains(h.StreamID)) {
      return std::unexpected(ProtocolError(fmt::format("duplicate stream {}", h.StreamID)));
    }
    // Over a limit only this stream is reset; the session and its other streams go on.
    refuse = local_goaway_ || accept_queue_.size() >= static_cast<size_t>(config_.AcceptBacklog) ||
             inbound_streams_ >= config_.MaxIncomingStreams;
  }
  std::shared_ptr<Stream> stream;
  if (!refuse) {
    auto created = NewStream(h.StreamID);
    if (created) stream = *created;
    refuse = !created;
  }
  if (refuse) {
    Send({.Type = FrameType::kWindowUpdate, .Flags = kFlagRST, .StreamID = h.StreamID});
    return std::shared_ptr<Stream>();
  }
  {
    // Only the end needs checking again after the unlocked part. The ID is still free, since
    // incoming IDs are added by the receive task alone and OpenStream() uses the other parity.
    std::lock_guard lock(mu_);
    if (end_err_) return std::unexpected(*end_err_);
    streams_[h.StreamID] = stream;
    accept_queue_.push_back(stream);
    ++inbound_streams_;
  }
  accept_ready_.Raise();
  Send({.Type = FrameType::kWindowUpdate,
        .Flags = kFlagACK,
        .StreamID = h.StreamID,
        .Length = config_.InitialStreamWindowSize - kInitialWindow});
  return stream;
}

base::Result<void> Session::HandleStreamFrame(const Header& h) {
  bool is_data = h.Type == FrameType::kData;
  // Bounds the announced length before any payload byte is read or skipped.
  if (is_data && h.Length > config_.MaxStreamWindowSize) {
    return std::unexpected(
        ProtocolError(fmt::format("data frame of {} bytes exceeds the largest window", h.Length)));
  }
  std::shared_ptr<Stream> stream;
  if (h.Has(kFlagSYN)) {
    // The opening frame may also carry data, a window increase or FIN, so handling continues below
    // with the new stream.
    auto incoming = IncomingStream(h);
    if (!incoming) return std::unexpected(incoming.error());
    stream = *incoming;
  } else {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(h.StreamID); it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    // A stream we already finished or refused: its remaining bytes are skipped.
    return is_data ? Discard(h.Length) : base::Result<void>();
  }
  if (is_data && h.Length > 0) {
    // The stream checks the length before memory for it is allocated and the payload is read.
    if (auto ok = stream->CheckIncoming(h.Length); !ok) return ok;
    base::Bytes data(h.Length);
    if (auto r = ReadFull(data); !r) return std::unexpected(r.error());
    stream->PushData(*this, std::move(data));
  } else if (!is_data && !h.Has(kFlagRST)) {
    stream->IncreaseSendWindow(h.Length);
  }
  // Comes after the payload, so data sent together with FIN is delivered before the end. RST wins
  // if both flags are set.
  if (h.Has(kFlagRST)) {
    // A window update carries the reset's code in its length; a data frame carries none.
    stream->RemoteReset(is_data ? ErrStreamReset : NewStreamError(h.Length, true));
  } else if (h.Has(kFlagFIN)) {
    stream->RemoteFinished();
  }
  // Any frame may be the one that completes the stream. Once it is removed, late frames for its ID
  // take the branch for unknown streams above.
  if (stream->MarkFinished()) RemoveStream(h.StreamID);
  return {};
}

void Session::HandlePing(const Header& h) {
  if (h.Has(kFlagSYN)) {
    // Echoes the value, by which the sender finds its pending ping.
    Send({.Type = FrameType::kPing, .Flags = kFlagACK, .Length = h.Length});
    return;
  }
  if (!h.Has(kFlagACK)) return;
  std::shared_ptr<base::Event> answer;
  {
    std::lock_guard lock(mu_);
    auto it = pings_.find(h.Length);
    // No entry means the ping was never ours or Ping() has already given up on it.
    if (it == pings_.end()) return;
    it->second.answered = true;
    // The shared pointer keeps the event alive if Ping() times out and erases the entry before
    // Fire() runs.
    answer = it->second.answer;
    rtt_ns_.store((clock_.Now() - it->second.sent).count());
  }
  answer->Fire();
}

base::Result<base::Duration> Session::Ping() {
  uint32_t id = 0;
  base::Time sent;
  std::shared_ptr<base::Event> answer;
  {
    std::lock_guard lock(mu_);
    if (end_err_) return std::unexpected(*end_err_);
    if (pings_.size() >= static_cast<size_t>(config_.PingBacklog)) {
      return std::unexpected(base::Error("too many outstanding pings"));
    }
    id = next_ping_id_++;
    // Taken before the frame is queued, so time spent in the send queue counts towards both the
    // round trip and the time limit.
    sent = clock_.Now();
    PendingPing& ping = pings_[id];
    ping.sent = sent;
    answer = ping.answer;
  }
  Send({.Type = FrameType::kPing, .Flags = kFlagSYN, .Length = id});
  base::Select()
      .OnEvent(*answer, [] {})
      .OnEvent(closed_, [] {})
      .OnDeadline(clock_, sent + config_.ConnectionWriteTimeout, [] {})
      .Wait();
  std::lock_guard lock(mu_);
  // The flag decides, not which wait ended first, so an answer that arrives just as the deadline
  // passes still counts. Erasing on each outcome frees the slot under PingBacklog.
  bool ok = pings_[id].answered;
  pings_.erase(id);
  if (ok) return base::Duration(rtt_ns_.load());
  if (end_err_) return std::unexpected(*end_err_);
  return std::unexpected(ErrTimeout);
}

void Session::KeepAliveLoop(const base::Context& ctx) {
  // The first measurement at once: window growth needs a round-trip time.
  auto next_rtt = clock_.Now();
  auto next_keepalive = next_rtt + config_.KeepAliveInterval;
  while (true) {
    auto next = config_.EnableKeepAlive ? std::min(next_rtt, next_keepalive) : next_rtt;
    bool due = false;
    base::Select(ctx).OnEvent(closed_, [] {}).OnDeadline(clock_, next, [&] { due = true; }).Wait();
    // A cancelled context or a closed session leaves due false.
    if (!due || IsClosed()) return;
    auto now = clock_.Now();
    bool keepalive = config_.EnableKeepAlive && now >= next_keepalive;
    // One ping serves both timers when they fall due together. Since now was taken before this
    // blocking call, the next intervals count from its start.
    auto rtt = Ping();
    // Only a time-out in a round where keep-alive was due ends the session. A late answer to a
    // mere measurement, or too many pings outstanding, is passed over until the next round.
    if (!rtt && rtt.error().Is(ErrTimeout) && keepalive) {
      (void)Close(ErrKeepAliveTimeout, std::nullopt);
      return;
    }
    if (now >= next_rtt) next_rtt = now + config_.MeasureRTTInterval;
    if (keepalive) next_keepalive = now + config_.KeepAliveInterval;
  }
}

}  // namespace p2p::yamux
