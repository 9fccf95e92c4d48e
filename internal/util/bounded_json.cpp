/*
 * Parses JSON under limits on nesting depth and number of values, stopping while it reads instead
 * of measuring a finished tree. The parser calls BoundedBuilder for each piece; it checks the
 * limits first and hands the piece to the library's tree builder only if they hold. A false return
 * ends the parse, and Parse then asks Refusal whether a limit was the cause.
 */
#include "internal/util/bounded_json.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zerla::util {
namespace {

// nlohmann's exception text without its "[json.exception.parse_error.101] " tag.
std::string JSONParserText(const char* what) {
  std::string_view text(what);
  if (text.starts_with('[')) {
    // Text without a complete tag is kept whole.
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// nlohmann's own tree builder, stopped at the first value past a bound.
class BoundedBuilder final : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  BoundedBuilder(nlohmann::json& result, const JSONLimits& limits)
      : json_sax_dom_parser(result), limits_(limits) {}

  // Why the parse was stopped, if a bound stopped it.
  [[nodiscard]] std::optional<base::Error> Refusal() const {
    if (too_deep_) {
      return base::Error(JSONLimitExceeded{.bound = JSONLimitExceeded::Bound::kDepth},
                         fmt::format("JSON nests deeper than {} levels", limits_.max_depth));
    }
    if (too_many_) {
      return base::Error(JSONLimitExceeded{.bound = JSONLimitExceeded::Bound::kValues},
                         fmt::format("JSON holds more than {} values", limits_.max_values));
    }
    return std::nullopt;
  }

  // Count comes first in each of these handlers, so the value that breaks the limit never reaches
  // the tree. Object keys have no handler here and are not counted.
  bool null() { return Count() && json_sax_dom_parser::null(); }
  bool boolean(bool val) { return Count() && json_sax_dom_parser::boolean(val); }
  bool number_integer(number_integer_t val) {
    return Count() && json_sax_dom_parser::number_integer(val);
  }
  bool number_unsigned(number_unsigned_t val) {
    return Count() && json_sax_dom_parser::number_unsigned(val);
  }
  bool number_float(number_float_t val, const string_t& s) {
    return Count() && json_sax_dom_parser::number_float(val, s);
  }
  bool string(string_t& val) { return Count() && json_sax_dom_parser::string(val); }
  bool binary(binary_t& val) { return Count() && json_sax_dom_parser::binary(val); }
  // A container counts as a value itself and also opens a level.
  bool start_object(size_t elements) {
    return Count() && Enter() && json_sax_dom_parser::start_object(elements);
  }
  bool start_array(size_t elements) {
    return Count() && Enter() && json_sax_dom_parser::start_array(elements);
  }
  bool end_object() {
    // Leaving a level gives it back, so siblings don't add up: [[],[]] reaches depth 2, not 3.
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  bool Count() {
    // The limit itself is still allowed. With max_values 3, [1,2] passes as the array and two
    // numbers, while [1,2,3] stops at its last number.
    too_many_ = ++values_ > limits_.max_values;
    return !too_many_;
  }
  bool Enter() {
    // With max_depth 1, [1] passes and [[1]] is refused at the inner bracket.
    too_deep_ = ++depth_ > limits_.max_depth;
    return !too_deep_;
  }

  JSONLimits limits_;
  int depth_ = 0;
  size_t values_ = 0;
  bool too_deep_ = false;
  bool too_many_ = false;
};

template <typename Input>
base::Result<nlohmann::json> Parse(Input&& input, const JSONLimits& limits, bool strict) {
  nlohmann::json value;
  // The builder writes straight into `value`, so `value` has to outlive it.
  BoundedBuilder builder(value, limits);
  try {
    (void)nlohmann::json::sax_parse(std::forward<Input>(input), &builder,
                                    nlohmann::json::input_format_t::json, strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::Error(JSONParserText(e.what())));
  }
  // Has to come before the return: a parse stopped by a limit throws nothing and leaves a partial
  // tree in `value`.
  if (auto refused = builder.Refusal()) return std::unexpected(*refused);
  return value;
}

}  // namespace

base::Result<nlohmann::json> ParseBoundedJSON(std::string_view text, const JSONLimits& limits) {
  // Strict, so anything but whitespace after the value is an error.
  return Parse(text, limits, /*strict=*/true);
}

base::Result<nlohmann::json> ParseBoundedJSON(std::istream& in, const JSONLimits& limits) {
  // Not strict: that insists on the end of input after the value, which may never come.
  return Parse(in, limits, /*strict=*/false);
}

}  // namespace zerla::util
