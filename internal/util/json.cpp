#include "internal/util/json.h"

#include <string_view>

namespace zerla::util {

std::string EscapeHTMLInJSON(const std::string& plain) {
  std::string out;
  out.reserve(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (std::string_view(plain).substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      // The match is three bytes long: this skips two and the loop's own step the third.
      i += 2;
    } else if (std::string_view(plain).substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zerla::util
