#pragma once

// The agent's levelled logger with fields. Every call site names its module and operation:
//
//   logger::WithFields({{"module", "dataplane"}, {"fn", "pkt_handler"}}).Info("tun {} up", name);
//   const auto log = logger::WithFields({{"module", "controlplane"}});  // reusable, cheap to copy
//   log.With("fn", "relay_discover").Warn("no relay: {}", err);
//
// Messages use fmt syntax; a field value may be text, a number, a bool, a base::Error or any
// fmt-printable value. Never put a secret (key, token, password) into a message or a field.
// Logging is thread-safe; a call of level info or above may wait briefly for the log shipper.
// Fatal exits the process with status 1 after logging; Panic aborts it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sync.h"
#include "internal/logger/entry.h"
#include "internal/logger/syslog_formatter.h"

namespace zerla::logger {

// Where lines go. Write is called with one whole line, serialised by the logger.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

// Sees every entry of its levels that the logger's level lets through, on the logging thread,
// before the line is written.
class Hook {
 public:
  virtual ~Hook() = default;
  [[nodiscard]] virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(const Entry& entry) = 0;
};

class Logger {
 public:
  Logger(std::unique_ptr<Output> output, Level level, std::unique_ptr<Formatter> formatter);

  void AddHook(std::unique_ptr<Hook> hook);  // before the logger is shared
  [[nodiscard]] Level GetLevel() const { return level_; }
  [[nodiscard]] bool Enabled(Level level) const { return level <= level_; }
  // Fires the hooks and writes the line when `entry.level` is enabled.
  void Log(const Entry& entry);

 private:
  std::unique_ptr<Output> output_;
  Level level_;
  std::unique_ptr<Formatter> formatter_;
  struct Registered {
    unsigned levels;  // bit n set: fire for level n
    std::unique_ptr<Hook> hook;
  };
  std::vector<Registered> hooks_;
  base::Mutex write_mu_;
};

// Fields plus the logger they go to; the log calls format the message and log one entry.
class EntryBuilder {
 public:
  // Without a logger the process-wide one of the moment is used.
  explicit EntryBuilder(Fields fields = {}, std::shared_ptr<Logger> logger = nullptr)
      : fields_(std::move(fields)), logger_(std::move(logger)) {}

  // A copy with one more field; an existing key gets the new value.
  [[nodiscard]] EntryBuilder With(std::string key, FieldValue value) const;

  void Log(Level level, std::string message) const { Emit(*Target(), level, std::move(message)); }

  template <typename... Args>
  void Panic(fmt::format_string<Args...> format, Args&&... args) const {
    LogF(Level::kPanic, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Fatal(fmt::format_string<Args...> format, Args&&... args) const {
    LogF(Level::kFatal, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) const {
    LogF(Level::kError, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) const {
    LogF(Level::kWarning, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) const {
    LogF(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) const {
    LogF(Level::kDebug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Trace(fmt::format_string<Args...> format, Args&&... args) const {
    LogF(Level::kTrace, format, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void LogF(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    std::shared_ptr<Logger> target = Target();
    // Fatal and panic end the process whatever the level, so they always go on.
    if (level > Level::kFatal && !target->Enabled(level)) return;
    Emit(*target, level, fmt::format(format, std::forward<Args>(args)...));
  }
  [[nodiscard]] std::shared_ptr<Logger> Target() const;
  // Logs on `target`, then ends the process for fatal and panic.
  void Emit(Logger& target, Level level, std::string message) const;

  Fields fields_;
  std::shared_ptr<Logger> logger_;
};

// The process-wide logger; before InitLogger it writes agent lines to standard error at info.
[[nodiscard]] std::shared_ptr<Logger> Current();
// Replaces the process-wide logger for every later call; calls in flight finish on the old one.
void SetCurrent(std::shared_ptr<Logger> logger);

// Builds the process-wide logger: lines appended to `path` (created 0644; standard output when
// empty) at `level`, in the agent's line format, with entries of levels panic to info handed to
// the log shipper. A file that cannot be opened prints "Failed to open log file: <cause>" on
// standard error and ends the process with status 1.
void InitLogger(const std::string& path, Level level);

// What the agent's lines show as host name; asked at every line (empty until set).
void SetHostNameSource(std::function<std::string()> source);

[[nodiscard]] inline EntryBuilder WithFields(Fields fields) {
  return EntryBuilder(std::move(fields));
}

}  // namespace zerla::logger
