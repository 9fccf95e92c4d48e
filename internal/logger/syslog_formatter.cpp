/*
 * Renders an entry as one syslog-style line: local time, host, model name with pid, level and
 * message, then the fields in their stored order. Format asks for the host name at each call and
 * passes it and the field values through EscapeControl.
 */
#include "internal/logger/syslog_formatter.h"

#include <unistd.h>

#include <array>
#include <ctime>

namespace zerla::logger {
namespace {

// "Jan 5 14:03:07": English month names whatever the locale, day without a leading zero.
std::string SyslogTime(base::WallTime when) {
  // Indexed by tm_mon, which counts from 0; strftime's %b would follow the locale.
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{} {} {:02}:{:02}:{:02}", kMonths[static_cast<size_t>(local.tm_mon)],
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would fail the >= 0x20 test;
    // as unsigned they pass through unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Two hex digits at least, so byte 0x07 becomes \x07 and escape becomes \x1b.
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

SyslogFormatter::SyslogFormatter(std::string model_name, std::function<std::string()> host_name)
    : model_name_(std::move(model_name)), host_name_(std::move(host_name)) {}

std::string SyslogFormatter::Format(const Entry& entry) const {
  // An empty function counts as no host name; its place stays, leaving two spaces before the model
  // name.
  std::string host = host_name_ ? EscapeControl(host_name_()) : std::string();
  std::string line = fmt::format("{} {} {}[{}] [{}]: {}", SyslogTime(entry.time), host, model_name_,
                                 ::getpid(), LevelName(entry.level), entry.message);
  for (const Field& field : entry.fields) {
    line += fmt::format(" {}={}", field.key, EscapeControl(field.value.ToText()));
  }
  line += '\n';
  return line;
}

}  // namespace zerla::logger
