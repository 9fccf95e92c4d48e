/*
 * Converts between C++ values and the kinds of value SQLite stores; the codecs in the header
 * delegate to these functions. Times travel as UTC text, written in one fixed form and read back
 * from several. The other readers accept a value of a different kind where it has a clear meaning,
 * and NULL becomes the type's zero or empty value. Text that doesn't parse as a whole is an error,
 * not a partial result.
 */
#include "internal/database/value.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace zerla::database {
namespace {

// Reads exactly `n` digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Both outputs change only once all the digits have passed, so a failed read leaves them
  // untouched.
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

base::Error BadTime(std::string_view text) {
  // `{:?}` quotes and escapes the text, so control characters in a bad value stay visible in the
  // message.
  return base::Error(fmt::format("invalid time text {:?}", std::string(text)));
}

}  // namespace

std::string FormatTime(base::WallTime t) {
  auto since_epoch = t.time_since_epoch();
  // Floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch gives secs = -1 and nanos = 500000000, written as 1969-12-31 23:59:59.500000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

// Reads left to right with `pos` as the cursor. Every part after the seconds is optional, and the
// ranges are checked together at the end.
base::Result<base::WallTime> ParseTime(std::string_view text) {
  size_t pos = 0;
  std::tm tm{};
  int year = 0, month = 0, day = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day)) {
    return std::unexpected(BadTime(text));
  }
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) {
    return std::unexpected(BadTime(text));
  }
  ++pos;
  if (!ReadDigits(text, pos, 2, tm.tm_hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, tm.tm_min) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, tm.tm_sec)) {
    return std::unexpected(BadTime(text));
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, since they are finer than a nanosecond.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::unexpected(BadTime(text));
    // Scales a short fraction up to nanoseconds: ".5" arrives as nanos = 5 with digits = 1, and
    // eight multiplications make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // Text without a zone is taken as UTC.
  int offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int hours = 0, minutes = 0;
    if (!ReadDigits(text, pos, 2, hours) || !Expect(text, pos, ':') ||
        !ReadDigits(text, pos, 2, minutes)) {
      return std::unexpected(BadTime(text));
    }
    offset_seconds = sign * (hours * 3600 + minutes * 60);
  }
  // The cursor must have reached the end, so trailing text is refused. Second 60 is allowed for
  // leap seconds; timegm carries it into the next minute.
  if (pos != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::unexpected(BadTime(text));
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // timegm reads the fields as UTC whatever the process's time zone. A positive offset is ahead of
  // UTC, so it is subtracted: 12:00+02:00 becomes 10:00 UTC.
  std::time_t secs = timegm(&tm) - offset_seconds;
  return base::WallTime(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<base::WallTime::duration>(std::chrono::nanoseconds(nanos));
}

namespace internal {

// NULL reads as 0, and a real loses its fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
base::Result<int64_t> ToInteger(const ValueData& d) {
  if (std::holds_alternative<std::monostate>(d)) return 0;
  if (const auto* i = std::get_if<int64_t>(&d)) return *i;
  if (const auto* r = std::get_if<double>(&d)) return static_cast<int64_t>(*r);
  if (const auto* s = std::get_if<std::string>(&d)) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    // from_chars stops at the first character it can't use, so the end check is what refuses "42x"
    // or "4.2". A number too large for 64 bits fails through `ec`.
    if (ec == std::errc() && end == s->data() + s->size()) return v;
    return std::unexpected(base::Error(fmt::format("invalid integer text {:?}", *s)));
  }
  return std::unexpected(base::Error("cannot read a blob as an integer"));
}

// Follows the same rules as ToInteger. Integers beyond 2^53 may be rounded, as a double can't hold
// them all exactly.
base::Result<double> ToReal(const ValueData& d) {
  if (std::holds_alternative<std::monostate>(d)) return 0.0;
  if (const auto* i = std::get_if<int64_t>(&d)) return static_cast<double>(*i);
  if (const auto* r = std::get_if<double>(&d)) return *r;
  if (const auto* s = std::get_if<std::string>(&d)) {
    double v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec == std::errc() && end == s->data() + s->size()) return v;
    return std::unexpected(base::Error(fmt::format("invalid real text {:?}", *s)));
  }
  return std::unexpected(base::Error("cannot read a blob as a real"));
}

// Has no failure case: NULL gives an empty string and a blob's bytes are copied unchanged. A
// caller that must tell NULL from empty text has to check first, as the optional codec does.
std::string ToText(const ValueData& d) {
  if (const auto* s = std::get_if<std::string>(&d)) return *s;
  if (const auto* i = std::get_if<int64_t>(&d)) return fmt::to_string(*i);
  if (const auto* r = std::get_if<double>(&d)) return fmt::to_string(*r);
  if (const auto* b = std::get_if<base::Bytes>(&d)) return std::string(b->begin(), b->end());
  return "";
}

}  // namespace internal

// Anything but a blob goes through its text form, so the integer 42 becomes the two bytes '4' and
// '2', and NULL becomes no bytes.
base::Result<base::Bytes> Codec<base::Bytes>::FromValue(const ValueData& d) {
  if (const auto* b = std::get_if<base::Bytes>(&d)) return *b;
  std::string text = internal::ToText(d);
  return base::Bytes(text.begin(), text.end());
}

// NULL becomes the clock's epoch. A number is refused, not taken as a count of seconds.
base::Result<base::WallTime> Codec<base::WallTime>::FromValue(const ValueData& d) {
  if (std::holds_alternative<std::monostate>(d)) return base::WallTime{};
  if (const auto* s = std::get_if<std::string>(&d)) return ParseTime(*s);
  return std::unexpected(base::Error("a time column holds a value that is not text"));
}

}  // namespace zerla::database
