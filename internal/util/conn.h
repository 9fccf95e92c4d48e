#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace zerla::util {

// A connected byte stream as the HTTP client sees it: a kernel TCP socket, or a connection of
// the control-plane tunnel's user-space stack. Used by one thread at a time; closed when dropped.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte, or returns 0 at the end of the stream. Past `deadline` (none: wait
  // forever) it fails with an error whose IsTimeout() is true.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> buf,
                                                  std::optional<base::Time> deadline) = 0;
  // Writes at least one byte; the same deadline rule.
  [[nodiscard]] virtual base::Result<size_t> Write(std::span<const uint8_t> data,
                                                   std::optional<base::Time> deadline) = 0;
};

// Opens a stream to `host` (a name or an address, as written in the URL) and `port` by
// `deadline`. Must be callable from any thread.
using Dialer = std::function<base::Result<std::unique_ptr<Conn>>(
    const std::string& host, uint16_t port, std::optional<base::Time> deadline)>;

// The error of a deadline that passed during a read, a write or a dial: "i/o timeout".
[[nodiscard]] base::Error IOTimeout();

// Dials with a kernel TCP socket, trying each resolved address in turn. The deadline bounds the
// name lookup too: one still unanswered then fails with "i/o timeout".
[[nodiscard]] base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, uint16_t port,
                                                          std::optional<base::Time> deadline);

}  // namespace zerla::util
