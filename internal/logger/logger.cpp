/*
 * Carries a log call from its fields to the output: EntryBuilder picks a logger, stamps the time
 * and calls Log, which fires the matching hooks, formats the entry and writes one line. The
 * current logger and the host name source live in one shared state under a mutex, and both are
 * copied out as shared pointers, so they stay alive for a caller even if replaced. InitLogger
 * builds the file or standard output logger and installs it.
 */
#include "internal/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/sync.h"
#include "internal/logger/controller_hook.h"

namespace zerla::logger {
namespace {

constexpr const char* kModelName = "ZerlaAgent";

class FdOutput final : public Output {
 public:
  FdOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not stop the agent; the line is lost
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool owned_;
};

// Process-wide state is never destroyed: threads may still log while the process exits.
struct Process {
  base::Mutex mu;
  std::shared_ptr<Logger> current;
  std::shared_ptr<const std::function<std::string()>> host_name;
};

Process& State() {
  static Process* state = new Process;
  return *state;
}

std::string HostName() {
  std::shared_ptr<const std::function<std::string()>> source;
  {
    std::lock_guard lock(State().mu);
    source = State().host_name;
  }
  // Called after the lock is released, so a slow source does not hold up Current() and the other
  // users of that mutex.
  return source && *source ? (*source)() : std::string();
}

std::shared_ptr<Logger> NewAgentLogger(std::unique_ptr<Output> output, Level level) {
  return std::make_shared<Logger>(std::move(output), level,
                                  std::make_unique<SyslogFormatter>(kModelName, HostName));
}

unsigned LevelBit(Level level) {
  auto n = static_cast<unsigned>(level);
  // Levels 0 to 4 give bits 0x01 to 0x10. A number of 32 or more, or a negative one after the
  // cast, gets no bit, since such a shift is undefined.
  return n < 32 ? 1u << n : 0;
}

}  // namespace

Logger::Logger(std::unique_ptr<Output> output, Level level, std::unique_ptr<Formatter> formatter)
    : output_(std::move(output)), level_(level), formatter_(std::move(formatter)) {}

void Logger::AddHook(std::unique_ptr<Hook> hook) {
  unsigned levels = 0;
  for (Level level : hook->Levels()) levels |= LevelBit(level);
  hooks_.push_back({levels, std::move(hook)});
}

void Logger::Log(const Entry& entry) {
  if (!Enabled(entry.level)) return;
  // Hooks and formatter run outside write_mu_, so several threads may be in them at the same time;
  // a hook that waits delays its own caller, not the other writers.
  for (Registered& registered : hooks_) {
    if (registered.levels & LevelBit(entry.level)) registered.hook->Fire(entry);
  }
  std::string line = formatter_->Format(entry);
  std::lock_guard lock(write_mu_);
  output_->Write(line);
}

EntryBuilder EntryBuilder::With(std::string key, FieldValue value) const {
  EntryBuilder copy = *this;
  for (Field& field : copy.fields_) {
    if (field.key == key) {
      field.value = std::move(value);
      return copy;
    }
  }
  copy.fields_.push_back({std::move(key), std::move(value)});
  return copy;
}

void EntryBuilder::Emit(Logger& target, Level level, std::string message) const {
  target.Log(Entry{.level = level,
                   .message = std::move(message),
                   .time = base::RealClock().WallNow(),
                   .fields = fields_});
  // Reached even when the logger's level filtered the entry out.
  if (level == Level::kFatal) std::exit(1);
  if (level == Level::kPanic) std::abort();
}

// A builder without a logger looks this up at each call, so one kept in a variable follows
// SetCurrent.
std::shared_ptr<Logger> EntryBuilder::Target() const { return logger_ ? logger_ : Current(); }

std::shared_ptr<Logger> Current() {
  std::lock_guard lock(State().mu);
  if (!State().current) {
    State().current =
        NewAgentLogger(std::make_unique<FdOutput>(STDERR_FILENO, false), Level::kInfo);
  }
  return State().current;
}

void SetCurrent(std::shared_ptr<Logger> logger) {
  // Declared before the lock, so it is destroyed after the unlock; a logger whose last reference
  // this is then closes its file outside the mutex.
  std::shared_ptr<Logger> old;
  std::lock_guard lock(State().mu);
  old = std::exchange(State().current, std::move(logger));
}

void SetHostNameSource(std::function<std::string()> source) {
  auto shared = std::make_shared<const std::function<std::string()>>(std::move(source));
  std::lock_guard lock(State().mu);
  State().host_name = std::move(shared);
}

void InitLogger(const std::string& path, Level level) {
  std::unique_ptr<Output> output;
  if (path.empty()) {
    output = std::make_unique<FdOutput>(STDOUT_FILENO, false);
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      base::Error err = base::Wrap(base::Errno(errno), fmt::format("open {}", path));
      std::fprintf(stderr, "Failed to open log file: %s\n", err.Message().c_str());
      std::exit(1);
    }
    output = std::make_unique<FdOutput>(fd, true);
  }
  std::shared_ptr<Logger> logger = NewAgentLogger(std::move(output), level);
  // Must come before SetCurrent: Log reads the hook list without a lock.
  logger->AddHook(std::make_unique<ControllerHook>(ProcessLogQueue()));
  SetCurrent(std::move(logger));
}

}  // namespace zerla::logger
