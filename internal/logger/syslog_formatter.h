#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/logger/entry.h"

namespace zerla::logger {

// Turns an entry into the bytes of one log line. Implementations are called from any thread.
class Formatter {
 public:
  virtual ~Formatter() = default;
  [[nodiscard]] virtual std::string Format(const Entry& entry) const = 0;
};

// The agent's line: "Jan 5 14:03:07 <host> ZerlaAgent[<pid>] [INFO]: <message>", then
// " key=value" for every field, then a newline. The time is the entry's, in local time.
// Control characters in the host name and in field values are escaped, so no outside text can
// start a forged line.
class SyslogFormatter final : public Formatter {
 public:
  // `host_name` is asked at every line: the configured name may change while the agent runs.
  SyslogFormatter(std::string model_name, std::function<std::string()> host_name);
  [[nodiscard]] std::string Format(const Entry& entry) const override;

 private:
  std::string model_name_;
  std::function<std::string()> host_name_;
};

// Text with every control character written as an escape ("\n", "\t", "\x1b").
[[nodiscard]] std::string EscapeControl(std::string_view text);

}  // namespace zerla::logger
