/*
 * Appends the socket's file name to the directory that base::Path returns.
 */
#include "internal/eventSender/socket_path.h"

#include <fmt/format.h>

#include "base/fs_root.h"

namespace zerla::eventSender {

std::string SocketPath() { return fmt::format("{}{}", base::Path(kSocketDir), kSocketFileName); }

}  // namespace zerla::eventSender
