#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace p2p::log {

// The levels of the stack's component loggers, least severe first. A component logs the
// entries at or above its level; kFatal silences everything but fatal entries, which the stack
// never writes.
enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

[[nodiscard]] std::string_view LevelName(Level level);

using Field = std::pair<std::string, std::string>;

struct Entry {
  Level level = Level::kInfo;
  std::string component;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Entry&)>;

// A named component logger ("swarm2", "connmgr", ...). Cheap to copy; every handle of one
// component shares its level, so SetLevel reaches loggers made earlier. Thread-safe.
class Logger {
 public:
  explicit Logger(std::string_view component);

  [[nodiscard]] const std::string& Component() const { return component_; }
  [[nodiscard]] bool Enabled(Level level) const;

  void Log(Level level, std::string_view message, std::vector<Field> fields = {}) const;
  void Debug(std::string_view message, std::vector<Field> fields = {}) const {
    Log(Level::kDebug, message, std::move(fields));
  }
  void Info(std::string_view message, std::vector<Field> fields = {}) const {
    Log(Level::kInfo, message, std::move(fields));
  }
  void Warn(std::string_view message, std::vector<Field> fields = {}) const {
    Log(Level::kWarn, message, std::move(fields));
  }
  void Error(std::string_view message, std::vector<Field> fields = {}) const {
    Log(Level::kError, message, std::move(fields));
  }

  // Formatted forms; the text is only built when the level is enabled.
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::kDebug, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::kInfo, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::kWarn, f, std::forward<A>(args)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) const {
    Logf(Level::kError, f, std::forward<A>(args)...);
  }

 private:
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<A>(args)...));
  }

  std::string component_;
  const std::atomic<int>* level_;
};

// Sets one component's level, also for loggers of it made before.
void SetLevel(std::string_view component, Level level);
// The level of components that were never given one; warnings and errors until changed.
void SetDefaultLevel(Level level);

// Routes every entry to `sink` (standard error again for an empty one); returns the sink it
// replaces. The sink is called with a lock held, one entry at a time: it must not log.
Sink SetSink(Sink sink);

// While set, every component logs at this level whatever its own; for test captures.
void SetLevelOverride(std::optional<Level> level);

}  // namespace p2p::log
