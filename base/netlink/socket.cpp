/*
 * Sends netlink requests and pairs the answers with them by sequence number. Request goes through
 * Exchange, which sends and then drains the receive queue without waiting, and CheckAcks decides
 * whether the kernel accepted the message. Dump goes through DumpOnce, which waits for datagrams
 * until the end marker arrives. The calls on one socket share its counter and its receive queue,
 * so one exchange has to finish before the next begins.
 */
#include "base/netlink/socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zerla::netlink {

namespace {

// A dump that never ends would otherwise hang the caller; the kernel answers within
// milliseconds, so this is only a safety net.
constexpr int kReceiveTimeoutSeconds = 10;
// Large enough for the acknowledgements of a whole batch and for one dump datagram.
constexpr int kReceiveBuffer = 1 << 20;
// Counts runs, not repeats: after the third interrupted run Dump gives up.
constexpr int kDumpAttempts = 3;

// The message must begin with a complete nlmsghdr. It is copied out and back because a byte buffer
// promises no alignment for the struct.
void SetSeq(base::Bytes& message, uint32_t seq) {
  nlmsghdr header{};
  std::memcpy(&header, message.data(), sizeof header);
  header.nlmsg_seq = seq;
  std::memcpy(message.data(), &header, sizeof header);
}

// Acknowledgements carry the errno negated: -19 becomes 19, ENODEV.
base::Error AckError(int code) { return base::Wrap(base::Errno(-code), "netlink request refused"); }

}  // namespace

base::Result<Socket> Socket::Open(int protocol) {
  base::UniqueFd owned(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!owned) return std::unexpected(base::Wrap(base::Errno(errno), "netlink socket"));
  // Read before the move below, which leaves owned empty. From then on sock owns the descriptor
  // and closes it on the error returns.
  int fd = owned.get();
  Socket sock(std::move(owned));
  int rcvbuf = kReceiveBuffer;
  // Best effort: the default buffer holds the answers of every batch the engine sends.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval timeout{.tv_sec = kReceiveTimeoutSeconds, .tv_usec = 0};
  // Not best effort like the buffer size: without the time-out, a blocking receive could wait
  // forever.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "netlink receive time-out"));
  }
  // The port id stays 0, which lets the kernel assign a unique one.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), "netlink bind"));
  }
  return sock;
}

// Writes the sequence numbers into the caller's messages; after the loop seqs[i] belongs to
// messages[i].
base::Result<void> Socket::Send(std::span<base::Bytes> messages, std::vector<uint32_t>& seqs) {
  base::Bytes datagram;
  seqs.clear();
  for (base::Bytes& message : messages) {
    uint32_t seq = next_seq_++;
    SetSeq(message, seq);
    seqs.push_back(seq);
    // Messages are joined without padding, so each must already end on netlink's four-byte
    // boundary for the next header to be found.
    base::AppendBytes(datagram, message);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  if (sent < 0) return std::unexpected(base::Wrap(base::Errno(errno), "netlink send"));
  if (static_cast<size_t>(sent) != datagram.size()) {
    return std::unexpected(
        base::Error(fmt::format("netlink send: sent {} of {} bytes", sent, datagram.size())));
  }
  return {};
}

base::Result<std::vector<Message>> Socket::Receive(bool wait) {
  // Peek at the size first so that no datagram is ever cut.
  ssize_t size = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
  if (size < 0) {
    // With wait set, the same errno means that the receive time-out ran out, and it is reported as
    // an error.
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::vector<Message>{};
    return std::unexpected(base::Wrap(base::Errno(errno), "netlink receive"));
  }
  base::Bytes buf(static_cast<size_t>(size));
  // The peek left the datagram queued, so this read finds it at once and takes it off the queue.
  ssize_t got = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (got < 0) return std::unexpected(base::Wrap(base::Errno(errno), "netlink receive"));
  buf.resize(static_cast<size_t>(got));
  auto messages = ParseMessages(buf);
  if (!messages) return std::unexpected(base::Wrap(messages.error(), "netlink receive"));
  return messages;
}

base::Result<std::vector<Message>> Socket::Exchange(std::span<base::Bytes> messages,
                                                    std::vector<uint32_t>& seqs) {
  if (auto sent = Send(messages, seqs); !sent) return std::unexpected(sent.error());
  std::vector<Message> replies;
  for (;;) {
    // The replies are already queued when the send returns. A waiting read would sit out the whole
    // time-out after the last one.
    auto got = Receive(/*wait=*/false);
    if (!got) return std::unexpected(got.error());
    if (got->empty()) return replies;
    std::move(got->begin(), got->end(), std::back_inserter(replies));
  }
}

base::Result<std::vector<Message>> Socket::Request(base::Bytes message) {
  AddFlags(message, NLM_F_REQUEST | NLM_F_ACK);
  std::vector<uint32_t> seqs;
  auto replies = Exchange(std::span<base::Bytes>(&message, 1), seqs);
  if (!replies) return replies;
  if (auto acked = CheckAcks(*replies, seqs); !acked) return std::unexpected(acked.error());
  std::vector<Message> data;
  for (Message& reply : *replies) {
    // Leaves out the acknowledgement itself and late answers to earlier requests.
    if (reply.type != NLMSG_ERROR && reply.seq == seqs.front()) data.push_back(std::move(reply));
  }
  return data;
}

base::Result<std::vector<Message>> Socket::DumpOnce(const base::Bytes& message, bool& interrupted) {
  // Send numbers this copy, so each attempt gets a fresh sequence number and leftovers of an
  // earlier run are skipped below.
  base::Bytes request = message;
  std::vector<uint32_t> seqs;
  if (auto sent = Send(std::span<base::Bytes>(&request, 1), seqs); !sent) {
    return std::unexpected(sent.error());
  }
  interrupted = false;
  std::vector<Message> out;
  for (;;) {
    auto got = Receive(/*wait=*/true);
    if (!got) return std::unexpected(got.error());
    for (Message& msg : *got) {
      if (msg.seq != seqs.front()) continue;  // a late answer to an earlier request
      // Only noted here: reading goes on to the end marker so that the rest of this run is off the
      // queue before the next one. Tested before the type, as the end marker can carry the flag
      // too.
      if (msg.flags & NLM_F_DUMP_INTR) interrupted = true;
      if (msg.type == NLMSG_DONE) return out;
      if (msg.type == NLMSG_ERROR) {
        auto code = msg.ErrorCode();
        if (!code) return std::unexpected(code.error());
        if (*code != 0) return std::unexpected(AckError(*code));
        // Code 0 is a plain acknowledgement, neither data nor the end of the dump.
        continue;
      }
      out.push_back(std::move(msg));
    }
  }
}

base::Result<std::vector<Message>> Socket::Dump(base::Bytes message) {
  AddFlags(message, NLM_F_REQUEST | NLM_F_DUMP);
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    auto out = DumpOnce(message, interrupted);
    // An error is returned at once; only a complete but interrupted run is repeated.
    if (!out || !interrupted) return out;
    if (attempt == kDumpAttempts) {
      return std::unexpected(base::Error(fmt::format(
          "netlink dump interrupted by concurrent changes {} times in a row", kDumpAttempts)));
    }
  }
}

base::Result<void> CheckAcks(const std::vector<Message>& replies,
                             const std::vector<uint32_t>& seqs) {
  std::vector<uint32_t> acked;
  for (const Message& reply : replies) {
    if (reply.type != NLMSG_ERROR) continue;
    auto code = reply.ErrorCode();
    if (!code) return std::unexpected(code.error());
    // A refusal is reported ahead of missing acknowledgements, so the caller sees the errno behind
    // them.
    if (*code != 0) return std::unexpected(AckError(*code));
    acked.push_back(reply.seq);
  }
  // The position is counted from 1: with seqs 5, 6, 7 and acknowledgements for 5 and 7, the error
  // names message 2 of 3.
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (std::find(acked.begin(), acked.end(), seqs[i]) == acked.end()) {
      return std::unexpected(base::Error(
          fmt::format("netlink message {} of {} was not acknowledged", i + 1, seqs.size())));
    }
  }
  return {};
}

}  // namespace zerla::netlink
