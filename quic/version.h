#pragma once

// The QUIC versions (quic::protocol::Version, kVersion1, kVersion2, their names) for users of
// the stack: what a configuration lists and a connection reports.

#include "quic/internal/protocol/version.h"
