#pragma once

// The bus's component logger "eventbus". Its only output is the slow-consumer warning, at error
// level; setting the level above error (the agent sets "fatal") silences it.
// Threading: thread-safe; each line is one write to standard error.

#include <cstdint>
#include <string_view>

namespace p2p::eventbus {

enum class LogLevel : int8_t { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

void SetLogLevel(LogLevel level);
[[nodiscard]] LogLevel GetLogLevel();

// Writes "<UTC time>\tERROR\teventbus\t<message>" when the level lets errors through.
void LogError(std::string_view message);

}  // namespace p2p::eventbus
