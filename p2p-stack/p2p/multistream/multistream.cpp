/*
 * Agrees on a protocol over a byte connection, for both ends. EncodeMessage and ReadMessage frame
 * the texts, and everything else is built on them: SelectOneOf proposes and waits for each answer,
 * LazyClientConn sends its one proposal along with the first data and checks the answers before
 * the first read, and Muxer answers proposals from its handler table. Streams take the same path
 * as raw connections by way of a small adapter. Both ends send their header before reading the
 * other's, so neither waits for the other to begin.
 */
#include "p2p-stack/p2p/multistream/multistream.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/full_io.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::multistream {

// The errors are allocated once and never freed, so the references stay valid even while other
// static objects are destroyed. Callers compare with Is, which also finds the error inside a
// longer message.
const base::Error& ErrNotSupported = *new base::Error("protocols not supported");
const base::Error& ErrMessageTooLarge = *new base::Error("message too large");

namespace {

// Drops the byte count and so relies on Write either taking all of the data or returning an error.
base::Result<void> WriteAll(network::RawConn& conn, base::ByteSpan data) {
  if (auto n = conn.Write(data); !n) return std::unexpected(n.error());
  return {};
}

// A stream as the byte connection negotiation runs over; it has no socket addresses.
class StreamConn final : public network::RawConn {
 public:
  // Only borrows the stream, which must outlive the adapter. Destroying the adapter does not close
  // the stream, so one can be made on the stack for each call.
  explicit StreamConn(network::MuxedStream& stream) : stream_(stream) {}
  base::Result<void> Close() override { return stream_.Close(); }
  network::NetAddr LocalAddr() const override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return stream_.Read(buf); }
  network::NetAddr RemoteAddr() const override { return {}; }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    return stream_.SetDeadline(t);
  }
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override {
    return stream_.SetReadDeadline(t);
  }
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override {
    return stream_.SetWriteDeadline(t);
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override { return stream_.Write(data); }

 private:
  network::MuxedStream& stream_;
};

// The version is part of the compared text, so a peer with another version is refused before any
// proposal is looked at.
base::Result<void> ExpectHeader(network::RawConn& conn) {
  auto header = ReadMessage(conn);
  if (!header) return std::unexpected(header.error());
  if (*header != kProtocolID) {
    return std::unexpected(base::Error(fmt::format("unexpected multistream header {:?}", *header)));
  }
  return {};
}

}  // namespace

base::Bytes EncodeMessage(std::string_view text) {
  base::Bytes out;
  // The length counts the newline but not itself: "na" becomes 3, 'n', 'a', '\n'.
  multiformats::AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

base::Result<std::string> ReadMessage(network::RawConn& conn) {
  // The limit is applied to the length prefix, before the buffer below is allocated, so a peer
  // cannot make this side reserve more than kMaxMessageSize bytes.
  auto len = multiformats::ReadUvarintFrom(conn, kMaxMessageSize, ErrMessageTooLarge);
  if (!len) return std::unexpected(len.error());
  // Even an empty text has length 1 for its newline. Letting 0 through would call back() on an
  // empty string below.
  if (*len == 0) return std::unexpected(base::Error("empty multistream message"));
  std::string text(*len, '\0');
  auto bytes = std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
  // One Read may return less than asked for. Reading exactly the announced length also leaves the
  // bytes that follow to the next message or to the chosen protocol.
  if (auto r = base::ReadFull(conn, bytes); !r) return std::unexpected(r.error());
  if (text.back() != '\n') {
    return std::unexpected(base::Error("multistream message does not end with a newline"));
  }
  text.pop_back();
  return text;
}

base::Result<protocol::ID> SelectOneOf(std::span<const protocol::ID> protocols,
                                       network::RawConn& conn) {
  // Also guards the front() call below, which needs at least one element.
  if (protocols.empty()) return std::unexpected(base::Error("no protocols to propose"));
  base::Bytes out = EncodeMessage(kProtocolID);
  base::Bytes first = EncodeMessage(protocols.front());
  out.insert(out.end(), first.begin(), first.end());
  if (auto w = WriteAll(conn, out); !w) return std::unexpected(w.error());
  if (auto h = ExpectHeader(conn); !h) return std::unexpected(h.error());
  for (size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal has already gone out with the header. Later ones are sent only after the
    // previous one was refused: for /a, /c, /b against a peer that knows just /b, the answers are
    // na, na, /b.
    if (i > 0) {
      if (auto w = WriteAll(conn, EncodeMessage(protocols[i])); !w) {
        return std::unexpected(w.error());
      }
    }
    auto answer = ReadMessage(conn);
    if (!answer) return std::unexpected(answer.error());
    if (*answer == protocols[i]) return protocols[i];
    // Anything but the echo or "na" means the two sides are out of step, so trying the next
    // proposal would be pointless.
    if (*answer != kNotAvailable) {
      return std::unexpected(base::Error(
          fmt::format("unexpected answer {:?} to proposal {:?}", *answer, protocols[i])));
    }
  }
  return std::unexpected(base::Errorf("{}: {}", ErrNotSupported, fmt::join(protocols, ", ")));
}

base::Result<protocol::ID> SelectOneOf(std::span<const protocol::ID> protocols,
                                       network::MuxedStream& stream) {
  StreamConn conn(stream);
  return SelectOneOf(protocols, conn);
}

base::Result<void> LazyClientConn::writeOnce(std::span<const uint8_t> data) {
  // Held across the whole write, so that data from a second caller cannot reach the stream ahead
  // of the header and the proposal.
  std::lock_guard lock(writeMu_);
  StreamConn conn(stream_);
  if (proposed_) return WriteAll(conn, data);
  base::Bytes out = EncodeMessage(kProtocolID);
  base::Bytes proposal = EncodeMessage(proto_);
  out.insert(out.end(), proposal.begin(), proposal.end());
  out.insert(out.end(), data.begin(), data.end());
  // Marked before the write: a failed write leaves the stream unusable, and repeating the
  // header would only garble it further.
  proposed_ = true;
  return WriteAll(conn, out);
}

base::Result<void> LazyClientConn::Flush() {
  {
    // The lock ends with this block because writeOnce takes the same mutex. If another writer
    // proposes in between, writeOnce sees proposed_ and merely writes zero bytes.
    std::lock_guard lock(writeMu_);
    if (proposed_) return {};
  }
  return writeOnce({});
}

base::Result<size_t> LazyClientConn::Write(std::span<const uint8_t> data) {
  if (auto w = writeOnce(data); !w) return std::unexpected(w.error());
  // Counts the caller's bytes only; the header and the proposal sent with them are left out.
  return data.size();
}

// Runs with readMu_ held and takes writeMu_ through Flush. Writers never take readMu_, so this
// order cannot deadlock.
base::Result<void> LazyClientConn::readAnswers() {
  // A reader that comes first still has to propose, or the peer would never answer.
  if (auto f = Flush(); !f) return f;
  StreamConn conn(stream_);
  if (auto h = ExpectHeader(conn); !h) return h;
  auto answer = ReadMessage(conn);
  if (!answer) return std::unexpected(answer.error());
  if (*answer == proto_) return {};
  if (*answer == kNotAvailable) {
    return std::unexpected(base::Errorf("{}: {}", ErrNotSupported, proto_));
  }
  return std::unexpected(
      base::Error(fmt::format("unexpected answer {:?} to proposal {:?}", *answer, proto_)));
}

base::Result<size_t> LazyClientConn::Read(std::span<uint8_t> buf) {
  {
    std::lock_guard lock(readMu_);
    // The outcome is kept, failures included, because the answers can be taken off the stream only
    // once. A later read after a refusal gets the same error again.
    if (!answered_) answered_ = readAnswers();
    if (!*answered_) return std::unexpected(answered_->error());
  }
  // The lock is released by now, so a read that blocks for data does not hold readMu_.
  return stream_.Read(buf);
}

base::Result<void> LazyClientConn::Close() {
  // The peer learns the protocol even when nothing was written, as a half-close promises.
  std::ignore = Flush();
  return stream_.Close();
}

void Muxer::AddHandler(const protocol::ID& proto, host::HandlerFunc handler) {
  AddHandlerWithFunc(proto, nullptr, std::move(handler));
}

void Muxer::AddHandlerWithFunc(const protocol::ID& proto, host::MatchFunc match,
                               host::HandlerFunc handler) {
  std::unique_lock lock(mu_);
  Entry entry{proto, std::move(match), std::move(handler)};
  // An existing entry keeps its position, which matters because find takes the first entry that
  // accepts a proposal.
  auto it = std::ranges::find(handlers_, proto, &Entry::proto);
  if (it != handlers_.end()) {
    *it = std::move(entry);
  } else {
    handlers_.push_back(std::move(entry));
  }
}

void Muxer::RemoveHandler(const protocol::ID& proto) {
  std::unique_lock lock(mu_);
  std::erase_if(handlers_, [&](const Entry& e) { return e.proto == proto; });
}

protocol::IDs Muxer::Protocols() const {
  std::shared_lock lock(mu_);
  protocol::IDs ids;
  ids.reserve(handlers_.size());
  for (const Entry& e : handlers_) ids.push_back(e.proto);
  return ids;
}

// Returns a copy so that the lock is gone before the handler runs, and removing the entry
// meanwhile does no harm. Match functions do run under the shared lock, so they must not add or
// remove handlers on this Muxer.
std::optional<Muxer::Entry> Muxer::find(const protocol::ID& proposal) const {
  std::shared_lock lock(mu_);
  for (const Entry& e : handlers_) {
    // With a match function the entry's own ID is not compared at all, so the function may even
    // refuse it.
    if (e.match ? e.match(proposal) : e.proto == proposal) return e;
  }
  return std::nullopt;
}

base::Result<host::Switch::Negotiated> Muxer::Negotiate(
    const std::shared_ptr<network::Stream>& stream) {
  StreamConn conn(*stream);
  return Negotiate(conn);
}

base::Result<void> Muxer::Handle(std::shared_ptr<network::Stream> stream) {
  auto negotiated = Negotiate(stream);
  if (!negotiated) return std::unexpected(negotiated.error());
  // Entries may be registered with no handler. The echo has been sent by this point, so the peer
  // already regards the protocol as agreed.
  if (!negotiated->Handler) {
    return std::unexpected(
        base::Error(fmt::format("no handler for protocol {:?}", negotiated->Protocol)));
  }
  // The handler receives the ID the peer proposed, which can differ from the registered one when a
  // match function accepted it.
  return negotiated->Handler(negotiated->Protocol, std::move(stream));
}

base::Result<host::Switch::Negotiated> Muxer::Negotiate(network::RawConn& conn) const {
  // The header and the echo may fail to go out: a lazy initiator that wrote its message and
  // closed at once has stopped reading, yet what it sent still belongs to the handler. Only the
  // reads decide; a stream that is really gone fails them.
  std::ignore = WriteAll(conn, EncodeMessage(kProtocolID));
  if (auto h = ExpectHeader(conn); !h) return std::unexpected(h.error());
  while (true) {
    auto proposal = ReadMessage(conn);
    if (!proposal) return std::unexpected(proposal.error());
    if (auto entry = find(*proposal)) {
      // The echo is encoded before the next line moves the proposal away.
      std::ignore = WriteAll(conn, EncodeMessage(*proposal));
      return Negotiated{.Protocol = std::move(*proposal), .Handler = std::move(entry->handler)};
    }
    // Unlike the echo, this write must succeed: the initiator has to see the refusal before it
    // proposes again.
    if (auto w = WriteAll(conn, EncodeMessage(kNotAvailable)); !w) {
      return std::unexpected(w.error());
    }
  }
}

}  // namespace p2p::multistream
