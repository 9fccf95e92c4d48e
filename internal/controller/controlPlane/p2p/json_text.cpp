/*
 * Renders a JSON value as one line of text, with objects as map[key:item key:item] and arrays as
 * [item item]. Append walks nested values recursively and adds to a single string, passing numbers
 * to NumberText. Strings are written without quotes or escapes, so the text is for reading, not
 * for parsing back.
 */
#include "internal/controller/controlPlane/p2p/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zerla::controlPlane::p2p {
namespace {

// The shortest digits that read back as `v`, in exponent notation when the decimal exponent is
// below -4 or 6 and above; otherwise plain.
std::string NumberText(double v) {
  // Handled first, because to_chars writes these without an exponent, and the search for 'e' below
  // needs one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  if (ec != std::errc()) return "?";
  std::string_view text(sci, static_cast<size_t>(end - sci));
  const size_t e = text.find('e');
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // 300000 is 3e+05 and goes on to plain notation, while 1000000 is returned here as 1e+06; at the
  // lower end 0.0001 is still plain.
  if (exponent < -4 || exponent >= 6) return std::string(text);
  char fixed[64];
  auto [fixed_end, fixed_ec] =
      std::to_chars(fixed, fixed + sizeof(fixed), v, std::chars_format::fixed);
  if (fixed_ec != std::errc()) return "?";
  return std::string(fixed, fixed_end);
}

void Append(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // nlohmann keeps object keys sorted.
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        Append(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        Append(out, value[i]);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers take the same path as fractions, so 1000000 also prints as 1e+06.
      out += NumberText(value.get<double>());
      return;
    // Null ends up here.
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

std::string JSONText(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace zerla::controlPlane::p2p
