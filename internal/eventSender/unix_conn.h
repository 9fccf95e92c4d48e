#pragma once

// One connected Unix stream socket that carries one JSON object each way. Neither side frames
// its message or closes after it, so the reader parses exactly one JSON value and stops at its
// last byte.
// Threading: Read and Write belong to one thread; Interrupt and the deadline may fire from any
// thread. Blocking: Read and Write block until done, the deadline passes or Interrupt is called.
// Ownership: always held by shared_ptr (the deadline keeps a weak link); the clock given to
// SetDeadline outlives the connection.

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "internal/util/bounded_json.h"

namespace zerla::eventSender {

// The payload of a read or write cut off by a deadline; IsTimeout() holds for it.
struct IOTimeout {
  [[nodiscard]] bool Timeout() const { return true; }
};

// The payload of a read refused by its ReadLimits.
using LimitExceeded = util::JSONLimitExceeded;

// What one read may make us hold. The defaults bound nothing.
struct ReadLimits {
  size_t max_bytes = std::numeric_limits<size_t>::max();
  int max_depth = std::numeric_limits<int>::max();         // the outer object counts as 1
  size_t max_values = std::numeric_limits<size_t>::max();  // as util::JSONLimits counts them
};

class UnixConn : public std::enable_shared_from_this<UnixConn> {
 public:
  explicit UnixConn(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  [[nodiscard]] int Fd() const { return fd_.get(); }

  // Arms the deadline `timeout` from now on `clock`, replacing any earlier one. When it passes,
  // the socket is shut down and the blocked call fails with "i/o timeout".
  void SetDeadline(base::Clock& clock, base::Duration timeout);
  // Disarms the deadline. A deadline that already passed stays passed.
  void ClearDeadline();
  // Shuts the reading side down now: a blocked read fails with "use of closed connection";
  // writing still works.
  void Interrupt();

  // Blocks until a byte or the end of input can be read. Errors: "i/o timeout", "use of closed
  // connection", or the system error.
  [[nodiscard]] base::Result<void> WaitReadable();
  // Reads one JSON value, which must be an object. Errors: "EOF" before any byte, the
  // parser's text for malformed input, "expected a JSON object, got <type>", "i/o timeout",
  // "use of closed connection", or the system error. A value longer, deeper or of more values
  // than `limits` allow fails with a LimitExceeded payload as soon as the reader gets there; the
  // rest of it stays unread.
  [[nodiscard]] base::Result<nlohmann::json> ReadJSONObject(const ReadLimits& limits = {});
  // Writes every byte.
  [[nodiscard]] base::Result<void> Write(std::string_view bytes);

 private:
  // Why the socket was shut down under a blocked call, if it was.
  [[nodiscard]] std::optional<base::Error> CutOff() const;
  void Shut(bool timed_out);

  base::UniqueFd fd_;
  mutable base::Mutex mu_;
  base::Clock* clock_ = nullptr;  // of the armed deadline, if any
  base::Clock::TimerId timer_ = 0;
  bool timed_out_ = false;
  bool interrupted_ = false;
};

// Connects to the Unix stream socket at `path`.
[[nodiscard]] base::Result<std::shared_ptr<UnixConn>> DialUnix(const std::string& path);

}  // namespace zerla::eventSender
