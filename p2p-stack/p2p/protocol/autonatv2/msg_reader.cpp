/*
 * Defines the oversized-frame error as a heap object that is never destroyed.
 */
#include "p2p-stack/p2p/protocol/autonatv2/msg_reader.h"

namespace p2p::autonatv2 {

const base::Error& ErrShortBuffer = *new base::Error("short buffer");

}  // namespace p2p::autonatv2
