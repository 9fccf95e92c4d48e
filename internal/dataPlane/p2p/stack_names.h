#pragma once

// This folder's namespace, zerla::p2p, shadows the peer-to-peer stack's ::p2p for all agent code
// in zerla::: `p2p::peer::ID` written in zerla::forwarding would look inside zerla::p2p and fail
// to compile once a header of this folder is included. Qualified lookup follows a using-directive
// when the name is not declared here, so the stack's names stay reachable through zerla::p2p.

namespace p2p {}

namespace zerla::p2p {
using namespace ::p2p;
}  // namespace zerla::p2p
