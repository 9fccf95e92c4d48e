#pragma once

#include <atomic>
#include <cstdint>

namespace zerla::dataPlane {

// Set to 1 by the relay keep-alive once a relay failed its checks too often in a row; the WAN
// watchdog takes it with one swap to 0 and restarts the plane. Outlives every plane.
inline std::atomic<uint32_t> DataPlaneRestartRequested{0};

}  // namespace zerla::dataPlane
