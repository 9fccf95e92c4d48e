#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/netlink/message.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace zerla::netlink {

// A netlink socket of one family (NETLINK_ROUTE, NETLINK_NETFILTER, ...) in the network
// namespace of the calling thread. Not thread-safe; open one per operation. Every call blocks,
// a dump at most for the receive time-out set at open.
class Socket {
 public:
  [[nodiscard]] static base::Result<Socket> Open(int protocol);

  // Sends one request with an acknowledgement asked for and returns the replies that came
  // before the acknowledgement. A negative acknowledgement becomes the errno's error.
  [[nodiscard]] base::Result<std::vector<Message>> Request(base::Bytes message);

  // Sends a dump request and returns every message of the dump, NLMSG_DONE excluded. A dump
  // that the kernel marks as interrupted by a concurrent change is run again.
  [[nodiscard]] base::Result<std::vector<Message>> Dump(base::Bytes message);

  // Sends all `messages` in one datagram, each with its own sequence number, and returns every
  // reply the kernel queued while it processed them (both families answer synchronously).
  // `seqs` receives the sequence number given to each message.
  [[nodiscard]] base::Result<std::vector<Message>> Exchange(std::span<base::Bytes> messages,
                                                            std::vector<uint32_t>& seqs);

 private:
  explicit Socket(base::UniqueFd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] base::Result<void> Send(std::span<base::Bytes> messages,
                                        std::vector<uint32_t>& seqs);
  // Receives one datagram; with `wait` false an empty queue gives an empty list.
  [[nodiscard]] base::Result<std::vector<Message>> Receive(bool wait);
  [[nodiscard]] base::Result<std::vector<Message>> DumpOnce(const base::Bytes& message,
                                                            bool& interrupted);

  base::UniqueFd fd_;
  uint32_t next_seq_ = 1;
};

// Checks that every message in `seqs` was acknowledged without error. The first negative
// acknowledgement (in reply order) is returned as the errno's error; a missing one is an error.
[[nodiscard]] base::Result<void> CheckAcks(const std::vector<Message>& replies,
                                           const std::vector<uint32_t>& seqs);

}  // namespace zerla::netlink
