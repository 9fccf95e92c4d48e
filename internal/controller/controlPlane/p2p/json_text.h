#pragma once

// A decoded JSON value printed the way the agent's logs print any value: objects as
// map[key:value …] with the keys sorted, lists as [a b], texts bare, numbers as floating-point
// values in their shortest form (exponent notation from 1e+06 up and below 1e-04), null as <nil>.

#include <string>

#include <nlohmann/json.hpp>

namespace zerla::controlPlane::p2p {

[[nodiscard]] std::string JSONText(const nlohmann::json& value);

}  // namespace zerla::controlPlane::p2p
