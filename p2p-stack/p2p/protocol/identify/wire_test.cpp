/*
 * Drives ReadIdentifyMsg and writeChunkedIdentifyMsg over a real yamux stream. For the reader,
 * hand-framed bytes go in at the client end and the merged message or the error is checked at the
 * server end; for the writer, the framing is split back into raw parts. Each case ends the write
 * side of its stream, so tests that loop over cases build a new pair of sessions for each one.
 */
#include "p2p-stack/p2p/protocol/identify/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/full_io.h"
#include "p2p-stack/core/network/testing/socket_conn.h"
#include "p2p-stack/multiformats/varint.h"
#include "p2p-stack/p2p/muxer/yamux/transport.h"

namespace p2p::identify {
namespace {

// Two ends of one yamux stream over a socket pair.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = network::testing::SocketConnPair();
    auto& t = *yamux::DefaultTransport();
    client_ = t.NewConn(a, false, nullptr).value();
    server_ = t.NewConn(b, true, nullptr).value();
    writer_ = client_->OpenStream(base::Background()).value();
    // Comes after OpenStream on the client: the accept takes the stream opened there.
    reader_ = server_->AcceptStream().value();
  }
  void TearDown() override {
    std::ignore = client_->Close();
    std::ignore = server_->Close();
  }
  // Writes `parts` raw, each with its length in front, then ends the stream.
  void WriteRaw(const std::vector<std::string>& parts) {
    base::Bytes out;
    for (const auto& p : parts) {
      // The length is a varint, so a part of 200 bytes gets two bytes in front, 0xc8 0x01.
      multiformats::AppendUvarint(out, p.size());
      out.insert(out.end(), p.begin(), p.end());
    }
    ASSERT_TRUE(base::WriteFull(*writer_, out).has_value());
    // The end of the stream tells the reader that no further part follows.
    ASSERT_TRUE(writer_->CloseWrite().has_value());
  }
  // The parts as they arrive, undecoded.
  std::vector<std::string> ReadRaw() {
    base::Bytes all;
    // The loop below stops only when Read gives an error, as it does at the end of the stream, so
    // the write side must be closed before ReadRaw is called.
    std::array<uint8_t, 4096> buf{};
    while (auto n = reader_->Read(buf)) all.insert(all.end(), buf.begin(), buf.begin() + *n);
    std::vector<std::string> parts;
    base::ByteSpan rest(all);
    while (!rest.empty()) {
      auto len = multiformats::ReadUvarint(rest);
      if (!len) break;
      rest = rest.subspan(len->size);
      parts.emplace_back(reinterpret_cast<const char*>(rest.data()), len->value);
      rest = rest.subspan(len->value);
    }
    return parts;
  }

  std::shared_ptr<network::MuxedConn> client_, server_;
  std::shared_ptr<network::MuxedStream> writer_, reader_;
};

std::string Part(const std::string& protocol) {
  ::identify::pb::Identify m;
  m.add_protocols(protocol);
  return m.SerializeAsString();
}

TEST_F(WireTest, PartsAreMergedUpToNine) {
  struct Case {
    int parts;
    bool ok;
  };
  for (const Case c : {Case{1, true}, Case{9, true}, Case{10, false}}) {
    SCOPED_TRACE(c.parts);
    // The fixture has already run SetUp once, so its sessions are closed before they are replaced.
    TearDown();
    SetUp();
    std::vector<std::string> parts;
    for (int i = 0; i < c.parts; ++i) parts.push_back(Part("/p/" + std::to_string(i)));
    // A single field of a later part replaces the earlier one.
    ::identify::pb::Identify version;
    version.set_agentversion("first");
    // Appending one serialized message to another is a merge in protobuf. With one part, front and
    // back are the same string, and "last" still wins because it comes later in the bytes.
    parts.front() += version.SerializeAsString();
    version.set_agentversion("last");
    parts.back() += version.SerializeAsString();
    WriteRaw(parts);
    auto got = ReadIdentifyMsg(*reader_);
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "too many parts");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // Repeated fields add up across parts: nine parts with one protocol each give nine, in the
    // order sent.
    EXPECT_EQ(got->protocols_size(), c.parts);
    EXPECT_EQ(got->protocols(c.parts - 1), "/p/" + std::to_string(c.parts - 1));
    EXPECT_EQ(got->agentversion(), "last");
  }
}

TEST_F(WireTest, APartOverTheLimitIsRefused) {
  for (size_t size : {kMaxMessageSize, kMaxMessageSize + 1}) {
    SCOPED_TRACE(size);
    TearDown();
    SetUp();
    // A protocol text that makes the part exactly `size` bytes: a tag byte, a 2-byte length.
    const std::string part = Part(std::string(size - 3, 'x'));
    // Fails if the limit ever moves so far that the text's length no longer takes two bytes (128
    // to 16383).
    ASSERT_EQ(part.size(), size);
    WriteRaw({part});
    auto got = ReadIdentifyMsg(*reader_);
    EXPECT_EQ(got.has_value(), size <= kMaxMessageSize);
  }
}

TEST_F(WireTest, CutStreamsAndGarbageFail) {
  // In turn: a length of 5 with one byte after it; a length byte whose continuation bit promises
  // another; and a complete part of 2 bytes whose field tag never ends, as both have that bit set.
  const std::vector<base::Bytes> cases = {
      {0x05, 0x1a},        // cut inside a part
      {0x80},              // cut inside a length
      {0x02, 0xff, 0xff},  // not a message
  };
  for (const auto& wire : cases) {
    TearDown();
    SetUp();
    ASSERT_TRUE(base::WriteFull(*writer_, wire).has_value());
    ASSERT_TRUE(writer_->CloseWrite().has_value());
    EXPECT_FALSE(ReadIdentifyMsg(*reader_).has_value());
  }
}

TEST_F(WireTest, ASignedRecordGoesApartOnlyBeyondTheLegacySize) {
  for (size_t size : {kLegacyIDSize, kLegacyIDSize + 1}) {
    SCOPED_TRACE(size);
    TearDown();
    SetUp();
    ::identify::pb::Identify m;
    m.set_signedpeerrecord(std::string(200, 'r'));
    // The empty entry gives the loop an element 0 to replace, and already counts 2 bytes, its tag
    // and a zero length.
    m.add_protocols("");
    // Pad the protocol until the message is `size` bytes (its length prefix grows on the way).
    for (size_t pad = size - m.ByteSizeLong() - 2; m.ByteSizeLong() < size; ++pad) {
      m.set_protocols(0, std::string(pad, 'p'));
    }
    ASSERT_EQ(m.ByteSizeLong(), size);
    ASSERT_TRUE(writeChunkedIdentifyMsg(*writer_, m).has_value());
    ASSERT_TRUE(writer_->CloseWrite().has_value());
    auto parts = ReadRaw();
    // At the limit itself the message still travels whole; one byte more splits it.
    if (size <= kLegacyIDSize) {
      ASSERT_EQ(parts.size(), 1u);
      continue;
    }
    ASSERT_EQ(parts.size(), 2u);
    ::identify::pb::Identify first, second;
    ASSERT_TRUE(first.ParseFromString(parts[0]));
    ASSERT_TRUE(second.ParseFromString(parts[1]));
    EXPECT_FALSE(first.has_signedpeerrecord());
    ::identify::pb::Identify only_record;
    only_record.set_signedpeerrecord(m.signedpeerrecord());
    // The second part holds the record and nothing else.
    EXPECT_EQ(parts[1], only_record.SerializeAsString());
    first.MergeFrom(second);
    EXPECT_EQ(first.SerializeAsString(), m.SerializeAsString()) << "the reader's merge";
  }
}

}  // namespace
}  // namespace p2p::identify
