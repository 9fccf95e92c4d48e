#pragma once

#include <memory>
#include <span>
#include <variant>

#include "base/result.h"
#include "p2p-stack/p2p/host/peerstore/peerstore.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/addr_book.h"
#include "p2p-stack/p2p/host/peerstore/pstoremem/proto_book.h"

namespace p2p::pstoremem {

// An option of NewPeerstore: one for the address book or one for the protocol book.
using Option = std::variant<AddrBookOption, ProtoBookOption>;

// The in-memory peerstore, which is also a CertifiedAddrBook. Starts the address book's
// collector. Fails with "unexpected peer store option: <nil>" for an empty option, or with the
// error of a protocol-book option.
[[nodiscard]] base::Result<std::unique_ptr<peerstore::Peerstore>> NewPeerstore(
    std::span<const Option> opts = {});

}  // namespace p2p::pstoremem
