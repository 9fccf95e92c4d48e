#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quic::utils {

// The QUIC layer's own debug log, apart from the agent's log. Its level comes from the
// environment variable VELMORA_LOG_LEVEL, read once at start-up: "error", "info" or "debug" (case
// is ignored); unset or empty logs nothing. Lines go to standard error, one write per line, each
// beginning with the local date and time ("2024/05/17 13:04:05 ") unless SetLogTimeFormat set a
// format of its own (a strftime format), then the prefix and a blank when there is one.
//
// A Logger is a small value: components keep a copy, WithPrefix makes a copy for one side of an
// endpoint. Reading is thread-safe; the setters are for start-up.
enum class LogLevel : uint8_t {
  kNothing = 0,
  kError = 1,
  kInfo = 2,
  kDebug = 3,
};

class Logger {
 public:
  Logger() = default;
  explicit Logger(LogLevel level) : level_(level) {}

  // Callers test this before building costly debug texts.
  [[nodiscard]] bool Debug() const { return level_ == LogLevel::kDebug; }

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Debug()) Write(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    if (level_ >= LogLevel::kInfo) Write(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    if (level_ >= LogLevel::kError) Write(fmt::format(format, std::forward<Args>(args)...));
  }

  void SetLogLevel(LogLevel level) { level_ = level; }
  // Puts the local time in this strftime format before each line, and switches off the date and
  // time that every line of the QUIC log otherwise begins with, process-wide.
  void SetLogTimeFormat(std::string format);

  // A copy whose prefix is the old prefix, a blank and `prefix` (or just `prefix`).
  [[nodiscard]] Logger WithPrefix(std::string_view prefix) const;

 private:
  void Write(std::string_view message) const;

  std::string prefix_;
  LogLevel level_ = LogLevel::kNothing;
  std::string time_format_;
};

// The process-wide logger, built on first use with the level from VELMORA_LOG_LEVEL.
[[nodiscard]] const Logger& DefaultLogger();

// The level a VELMORA_LOG_LEVEL value selects (nullptr for unset). An unknown value writes one
// warning line to standard error and selects kNothing.
[[nodiscard]] LogLevel ReadLoggingEnv(const char* value);

}  // namespace quic::utils
