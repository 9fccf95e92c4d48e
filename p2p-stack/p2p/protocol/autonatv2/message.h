#pragma once

// What the requester and the server read from a Message beyond the generated accessors (which
// already give zero values for absent fields, and Clear() empties a message for reuse), and
// the text forms their logs print.

#include <string>

#include <google/protobuf/message_lite.h>

#include "p2p-stack/p2p/protocol/autonatv2/pb/autonatv2.pb.h"

namespace p2p::autonatv2 {

namespace pb = ::autonatv2::pb;

// The member of `msg` when it holds that kind, else nullptr; nullptr for no message as well.
// The generated getters would hand back an empty default member instead, which a handler could
// not tell from a peer's empty message of that kind.
[[nodiscard]] const pb::DialRequest* GetDialRequest(const pb::Message* msg);
[[nodiscard]] const pb::DialResponse* GetDialResponse(const pb::Message* msg);
[[nodiscard]] const pb::DialDataRequest* GetDialDataRequest(const pb::Message* msg);
[[nodiscard]] const pb::DialDataResponse* GetDialDataResponse(const pb::Message* msg);
// Whatever member `msg` holds, or nullptr when it holds none.
[[nodiscard]] const google::protobuf::MessageLite* GetMsg(const pb::Message* msg);

// One-line text forms for logs, in the style of the protocol-buffers text format: fields at
// their default value are left out, enumerations print their value names (an unknown value its
// number), addresses are quoted, and dial data shows only its length, its content being filler.
[[nodiscard]] std::string Text(const pb::Message& msg);
[[nodiscard]] std::string Text(const pb::DialRequest& msg);
[[nodiscard]] std::string Text(const pb::DialResponse& msg);
[[nodiscard]] std::string Text(const pb::DialDataRequest& msg);
[[nodiscard]] std::string Text(const pb::DialDataResponse& msg);
[[nodiscard]] std::string Text(const pb::DialBack& msg);
[[nodiscard]] std::string Text(const pb::DialBackResponse& msg);

}  // namespace p2p::autonatv2
