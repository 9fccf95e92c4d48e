/*
 * Builds the QUIC layer's log lines and writes them to standard error. Logger::Write, StdLog and
 * the warning in ReadLoggingEnv all end in WriteLine, whose one mutex keeps lines from different
 * threads whole. DefaultLogger takes its level from the environment on first use, and copies made
 * by WithPrefix inherit level and time format.
 */
#include "quic/internal/utils/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "base/sync.h"
#include "quic/internal/utils/std_log.h"

namespace quic::utils {
namespace {

constexpr const char* kLogLevelEnv = "VELMORA_LOG_LEVEL";

// Whether lines carry the standard date and time; SetLogTimeFormat turns it off for everyone,
// since all loggers share one output.
std::atomic<bool> standard_time_prefix{true};

// strftime returns 0 when the text does not fit in the buffer, which gives an empty string here.
std::string LocalTime(const char* format) {
  const std::time_t now = std::chrono::system_clock::to_time_t(base::RealClock().WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

void WriteLine(const std::string& line) {
  static base::Mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Logger::SetLogTimeFormat(std::string format) {
  // The flag is process-wide but the format belongs to this logger and later copies of it, so
  // other loggers without a format then write no time.
  standard_time_prefix = false;
  time_format_ = std::move(format);
}

Logger Logger::WithPrefix(std::string_view prefix) const {
  Logger copy = *this;
  copy.prefix_ = prefix_.empty() ? std::string(prefix) : fmt::format("{} {}", prefix_, prefix);
  return copy;
}

void Logger::Write(std::string_view message) const {
  std::string line;
  if (standard_time_prefix) line = LocalTime("%Y/%m/%d %H:%M:%S ");
  if (!time_format_.empty()) line += LocalTime(time_format_.c_str()) + " ";
  if (!prefix_.empty()) line += prefix_ + " ";
  line += message;
  // The empty test must come first, as back() on an empty string is undefined.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteLine(line);
}

void StdLog(std::string_view line) {
  WriteLine(fmt::format("{}{}\n", LocalTime("%Y/%m/%d %H:%M:%S "), line));
}

const Logger& DefaultLogger() {
  // Allocated and never deleted, so the logger stays usable in destructors that run at process
  // exit.
  static const Logger& logger = *new Logger(ReadLoggingEnv(std::getenv(kLogLevelEnv)));
  return logger;
}

LogLevel ReadLoggingEnv(const char* value) {
  if (value == nullptr) return LogLevel::kNothing;
  std::string level(value);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::ranges::transform(level, level.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (level.empty()) return LogLevel::kNothing;
  if (level == "error") return LogLevel::kError;
  if (level == "info") return LogLevel::kInfo;
  if (level == "debug") return LogLevel::kDebug;
  WriteLine(
      "invalid velmora log level, see the VELMORA_LOG_LEVEL notes in quic/internal/utils/log.h\n");
  return LogLevel::kNothing;
}

}  // namespace quic::utils
