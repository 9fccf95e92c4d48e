#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace zerla::system {

// A host fact ready for display. On failure `text` is the fact's fallback and `error` the cause;
// callers show the text either way.
struct Fact {
  std::string text;
  std::optional<base::Error> error;
};

[[nodiscard]] inline Fact OkFact(std::string text) {
  return Fact{.text = std::move(text), .error = std::nullopt};
}

}  // namespace zerla::system
