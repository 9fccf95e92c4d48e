#pragma once

#include <string_view>

namespace quic::utils {

// Writes one line whatever the level of the QUIC log, on its writer, after the standard date and
// time ("2006/01/02 15:04:05 "): the process's standard log, for the few notices that always
// show (socket buffer sizes, the socket mark).
void StdLog(std::string_view line);

}  // namespace quic::utils
