#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "p2p-stack/core/network/security.h"

namespace p2p::network::testing {

// A RawConn over one end of a Unix stream socket pair: real blocking reads and writes, deadlines
// through poll, and Close waking a blocked Read.
class SocketPairConn final : public RawConn {
 public:
  explicit SocketPairConn(base::UniqueFd fd, std::string name);

  base::Result<void> Close() override;
  [[nodiscard]] NetAddr LocalAddr() const override { return {"unix", name_}; }
  [[nodiscard]] NetAddr RemoteAddr() const override { return {"unix", name_ + "-peer"}; }
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> buf) override;
  [[nodiscard]] base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetReadDeadline(std::optional<base::Time> t) override;
  base::Result<void> SetWriteDeadline(std::optional<base::Time> t) override;

  // Bytes written through this end so far.
  [[nodiscard]] size_t BytesWritten() const { return written_.load(); }

 private:
  [[nodiscard]] base::Result<void> Await(short events, std::optional<base::Time> deadline);

  base::UniqueFd fd_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::atomic<size_t> written_{0};
  mutable std::mutex mu_;
  std::optional<base::Time> read_deadline_;
  std::optional<base::Time> write_deadline_;
};

// Two connected ends.
[[nodiscard]] std::pair<std::shared_ptr<SocketPairConn>, std::shared_ptr<SocketPairConn>>
NewSocketPair();

}  // namespace p2p::network::testing
