/*
 * Holds the closed-channel error, allocated once and never freed.
 */
#include "base/chan.h"

namespace base {

const Error& kChanClosed = *new Error("channel closed");

}  // namespace base
