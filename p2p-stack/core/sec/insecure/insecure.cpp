/*
 * Runs a handshake in which both ends swap one length-prefixed Exchange message, then hands back a
 * connection that passes bytes straight through. Secure builds a Conn over the raw connection,
 * runs the handshake on it and only then compares the peer's ID with the one the caller expected.
 * Within the handshake our message is built first, then sent while the peer's is read, then the
 * peer's ID is checked against its key. The remote ID and key are stored as the last step, so a
 * failed handshake leaves them unset.
 */
#include "p2p-stack/core/sec/insecure/insecure.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/full_io.h"
#include "base/task.h"
#include "p2p-stack/multiformats/varint.h"

namespace p2p::insecure {

// Bound to a heap object that is never deleted, so the reference stays valid even while other
// statics are being destroyed.
const base::Error& ErrMessageTooLarge = *new base::Error("message too large");

base::Result<base::Buffer> ReadFrame(network::RawConn& conn) {
  auto len = multiformats::ReadUvarintFrom(conn, kMaxMessageSize, ErrMessageTooLarge);
  if (!len) return std::unexpected(len.error());
  base::Buffer buf = base::SharedBufferPool().Get(static_cast<size_t>(*len));
  // ReadFull fills exactly the span it is given, so the buffer's length has to equal the frame's
  // before the read.
  if (auto ok = buf.SetLen(static_cast<size_t>(*len)); !ok) return std::unexpected(ok.error());
  if (auto ok = base::ReadFull(conn, buf.Data()); !ok) return std::unexpected(ok.error());
  return buf;
}

base::Result<::plaintext::pb::Exchange> ParseExchange(base::ByteSpan bytes) {
  ::plaintext::pb::Exchange msg;
  // The partial parse and its own completeness check: a peer's broken message is its error, not
  // a line in protobuf's log.
  if (!msg.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
      !msg.IsInitialized()) {
    return std::unexpected(base::Error("failed to parse the plaintext Exchange message"));
  }
  return msg;
}

Conn::Conn(std::shared_ptr<network::RawConn> raw, peer::ID local, crypto::PubKeyPtr local_pub_key)
    : ConnOverRaw(std::move(raw)),
      local_(std::move(local)),
      local_pub_key_(std::move(local_pub_key)) {}

base::Result<::plaintext::pb::Exchange> Conn::makeExchangeMessage() const {
  auto key = crypto::PublicKeyToProto(*local_pub_key_);
  if (!key) return std::unexpected(key.error());
  // The ID sent is computed from the key, not taken from local_, so the two halves of our message
  // agree whatever ID the constructor was given.
  auto id = peer::IDFromPublicKey(*local_pub_key_);
  if (!id) return std::unexpected(id.error());
  ::plaintext::pb::Exchange msg;
  msg.set_id(std::string(reinterpret_cast<const char*>(id->Bytes().data()), id->Bytes().size()));
  *msg.mutable_pubkey() = std::move(*key);
  return msg;
}

base::Result<::plaintext::pb::Exchange> Conn::readWriteMsg(const ::plaintext::pb::Exchange& out) {
  const std::string encoded = out.SerializeAsString();
  // Prefix and body share one buffer, so a single write carries both. A body of 300 bytes goes out
  // behind the two prefix bytes 0xAC 0x02.
  base::Bytes framed;
  multiformats::AppendUvarint(framed, encoded.size());
  framed.insert(framed.end(), encoded.begin(), encoded.end());
  // Starts as an error, so only a finished write can turn it into success. The task assigns it and
  // this function reads it only after Join.
  base::Result<void> written = std::unexpected(base::Error("plaintext: write not started"));
  // Both sides send at once: neither waits for the other's message before its own goes out.
  auto writer =
      base::Task::Start([&](const base::Context&) { written = base::WriteFull(*raw_, framed); },
                        {.name = "plaintext-write"});
  if (!writer) return std::unexpected(writer.error());
  // A read error is not returned until after the Join, because the task still refers to the locals
  // `framed` and `written`.
  auto received = ReadFrame(*raw_);
  // The write's result is always taken, so the writer never outlives the handshake.
  (*writer)->Join();
  // When both directions failed, the read error is the one reported.
  if (!received) return std::unexpected(received.error());
  if (!written) {
    (void)received->Release();
    return std::unexpected(written.error());
  }
  // The parsed message holds its own copy of the fields, so the buffer can go back to the pool
  // before the return, also when parsing failed.
  auto msg = ParseExchange(received->Data());
  (void)received->Release();
  return msg;
}

base::Result<void> Conn::runHandshakeSync() {
  auto out = makeExchangeMessage();
  if (!out) return std::unexpected(out.error());
  auto in = readWriteMsg(*out);
  if (!in) return std::unexpected(in.error());
  // An absent key is passed as null because pubkey() would return a default instance, which looks
  // like a key message with nothing filled in.
  auto key = crypto::PublicKeyFromProto(in->has_pubkey() ? &in->pubkey() : nullptr);
  if (!key) return std::unexpected(key.error());
  peer::ID id;
  const std::string& id_bytes = in->id();
  if (auto ok = id.Unmarshal(
          base::ByteSpan(reinterpret_cast<const uint8_t*>(id_bytes.data()), id_bytes.size()));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (!id.MatchesPublicKey(**key)) {
    // Computed again only for the error text; if that fails, the mismatch is still reported, with
    // an empty calculated_id.
    auto calculated = peer::IDFromPublicKey(**key);
    return std::unexpected(
        base::Errorf("remote peer id does not match public key. id={} calculated_id={}",
                     id.String(), calculated ? calculated->String() : std::string()));
  }
  remote_pub_key_ = std::move(*key);
  remote_ = std::move(id);
  return {};
}

Transport::Transport(protocol::ID protocol_id, peer::ID id, crypto::PrivKeyPtr key)
    : id_(std::move(id)), key_(std::move(key)), protocol_id_(std::move(protocol_id)) {}

std::shared_ptr<Transport> NewWithIdentity(protocol::ID protocol_id, peer::ID id,
                                           crypto::PrivKeyPtr key) {
  // The constructor is private and make_shared cannot reach it, so this friend calls new itself.
  return std::shared_ptr<Transport>(
      new Transport(std::move(protocol_id), std::move(id), std::move(key)));
}

base::Result<std::shared_ptr<network::SecureConn>> Transport::Secure(
    std::shared_ptr<network::RawConn> conn, const peer::ID& expected, bool require_expected) {
  auto secured = std::make_shared<Conn>(std::move(conn), id_, key_->GetPublic());
  if (auto ok = secured->runHandshakeSync(); !ok) return std::unexpected(ok.error());
  // The flag makes an empty `expected` count as well: an outbound call with an empty ID is
  // refused, whereas an inbound one skips the comparison.
  if ((require_expected || !expected.Empty()) && secured->RemotePeer() != expected) {
    return std::unexpected(
        base::Errorf("remote peer sent unexpected peer ID. expected={} received={}",
                     expected.String(), secured->RemotePeer().String()));
  }
  return secured;
}

base::Result<std::shared_ptr<network::SecureConn>> Transport::SecureInbound(
    const base::Context& /*ctx*/, std::shared_ptr<network::RawConn> conn,
    const peer::ID& expected) {
  return Secure(std::move(conn), expected, /*require_expected=*/false);
}

base::Result<std::shared_ptr<network::SecureConn>> Transport::SecureOutbound(
    const base::Context& /*ctx*/, std::shared_ptr<network::RawConn> conn,
    const peer::ID& expected) {
  return Secure(std::move(conn), expected, /*require_expected=*/true);
}

}  // namespace p2p::insecure
