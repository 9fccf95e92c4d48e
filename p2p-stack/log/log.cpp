/*
 * Keeps the process-wide log levels and the sink, and carries entries from loggers to that sink.
 * Each component name has one atomic level slot, which a logger looks up once and then reads
 * without a lock; the level setters write to the same slots. An entry that passes the level check
 * goes to the sink, or to standard error when none is set. Levels and sink have separate mutexes,
 * so a slow sink does not hold up level changes.
 */
#include "p2p-stack/log/log.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>

#include "base/clock.h"
#include "base/sync.h"

namespace p2p::log {
namespace {

// Below every Level value, so it cannot be mistaken for an override to kDebug, which is 0.
constexpr int kNoOverride = -1;

struct Registry {
  base::Mutex mu;
  // Slots are never freed: components are a small fixed set of names, and handles keep
  // pointers into them.
  std::map<std::string, std::unique_ptr<std::atomic<int>>, std::less<>> levels;
  // Components without a level of their own follow this slot.
  std::atomic<int> default_level{static_cast<int>(Level::kWarn)};
  // Components that went through SetLevel; SetDefaultLevel leaves their slots alone.
  std::map<std::string, bool, std::less<>> explicitly_set;
  std::atomic<int> override_level{kNoOverride};

  base::Mutex sink_mu;
  Sink sink;
};

Registry& Reg() {
  // Allocated and never deleted, so loggers still work while static objects are being destroyed.
  static Registry& registry = *new Registry();
  return registry;
}

// Takes mu itself, so callers must not hold it. A new component starts at the current default
// level.
std::atomic<int>* SlotFor(std::string_view component) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  auto it = r.levels.find(component);
  if (it == r.levels.end()) {
    it = r.levels
             .emplace(std::string(component),
                      std::make_unique<std::atomic<int>>(r.default_level.load()))
             .first;
  }
  return it->second.get();
}

void WriteToStderr(const Entry& e) {
  auto now = base::RealClock().WallNow();
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z\t{}\t{}\t{}",
                                 fmt::gmtime(std::chrono::system_clock::to_time_t(now)),
                                 millis.count(), LevelName(e.level), e.component, e.message);
  for (const auto& [key, value] : e.fields) line += fmt::format("\t{}={}", key, value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

Logger::Logger(std::string_view component) : component_(component), level_(SlotFor(component)) {}

bool Logger::Enabled(Level level) const {
  // An override replaces the component's level even where it is stricter. Relaxed loads are
  // enough, as no other data is published through these numbers.
  int forced = Reg().override_level.load(std::memory_order_relaxed);
  int threshold = forced != kNoOverride ? forced : level_->load(std::memory_order_relaxed);
  return static_cast<int>(level) >= threshold;
}

void Logger::Log(Level level, std::string_view message, std::vector<Field> fields) const {
  // Repeats the check of the formatted forms because the plain forms come here directly.
  if (!Enabled(level)) return;
  Entry entry{level, component_, std::string(message), std::move(fields)};
  Registry& r = Reg();
  std::lock_guard lock(r.sink_mu);
  if (r.sink) {
    r.sink(entry);
  } else {
    WriteToStderr(entry);
  }
}

void SetLevel(std::string_view component, Level level) {
  std::atomic<int>* slot = SlotFor(component);
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  r.explicitly_set[std::string(component)] = true;
  slot->store(static_cast<int>(level));
}

void SetDefaultLevel(Level level) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  r.default_level.store(static_cast<int>(level));
  // Runs under mu, so a concurrent SetLevel cannot be overwritten between the lookup and the
  // store.
  for (auto& [name, slot] : r.levels) {
    if (!r.explicitly_set.contains(name)) slot->store(static_cast<int>(level));
  }
}

Sink SetSink(Sink sink) {
  Registry& r = Reg();
  std::lock_guard lock(r.sink_mu);
  std::swap(r.sink, sink);
  return sink;
}

void SetLevelOverride(std::optional<Level> level) {
  // The slots are not touched, so clearing the override brings back each component's own level.
  Reg().override_level.store(level ? static_cast<int>(*level) : kNoOverride);
}

}  // namespace p2p::log
