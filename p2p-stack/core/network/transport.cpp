/*
 * Defines the closed-listener error as a never-freed object, usable during program exit.
 */
#include "p2p-stack/core/network/transport.h"

namespace p2p::network {

const base::Error& ErrListenerClosed = *new base::Error("listener closed");

}  // namespace p2p::network
