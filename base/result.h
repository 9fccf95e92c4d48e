#pragma once

#include <expected>

#include "base/error.h"

namespace base {

// Every operation that can fail returns a Result; exceptions never cross module boundaries.
template <typename T>
using Result = std::expected<T, Error>;

}  // namespace base
