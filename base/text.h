#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/time.h"

namespace base {

// The duration text of the system's messages: "1m30s", "1.5ms", "0s", "2h0m0s", "-5s",
// "1.000000001s". Below one second the unit shrinks to ms, µs or ns; the fraction is printed
// without trailing zeros.
[[nodiscard]] std::string DurationString(Duration d);

// `s` in double quotes with the escapes of the messages' %q: \a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// runes that are valid but not printable. Printable runes are kept as they are.
[[nodiscard]] std::string Quote(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
[[nodiscard]] bool IsPrintRune(char32_t r);

// Dumped JSON with '<', '>', '&', U+2028 and U+2029 escaped as \u003c and so on, so that it is
// safe to embed in a page. Those bytes occur only inside strings, where the escape means the
// same character.
[[nodiscard]] std::string EscapeHTMLInJSON(const std::string& dumped);

// Lower-case hex of every byte, no separator ("%x"); empty input gives "".
[[nodiscard]] std::string Hex(ByteSpan data);
[[nodiscard]] std::string Hex(std::string_view data);
// The same behind "0x" ("%#x"); empty input still gives "".
[[nodiscard]] std::string HexPrefixed(ByteSpan data);
[[nodiscard]] std::string HexPrefixed(std::string_view data);

// Lower-case hex of an integer ("%x": 255 -> "ff", -255 -> "-ff").
template <std::integral T>
[[nodiscard]] std::string Hex(T v) {
  return fmt::format("{:x}", v);
}
// The same with "0x" after the sign ("%#x": 255 -> "0xff", 0 -> "0x0", -255 -> "-0xff").
template <std::integral T>
[[nodiscard]] std::string HexPrefixed(T v) {
  return fmt::format("{:#x}", v);
}

}  // namespace base
