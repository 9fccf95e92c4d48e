#pragma once

// Writing JSON objects whose zero fields are left out.

#include <nlohmann/json.hpp>

namespace p2p::resource_manager {

template <typename T>
void PutNonZero(nlohmann::ordered_json& j, const char* key, T value) {
  if (value != 0) j[key] = value;
}

}  // namespace p2p::resource_manager
