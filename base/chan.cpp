#include "base/chan.h"

namespace base {

const Error kChanClosed("channel closed");

}  // namespace base
