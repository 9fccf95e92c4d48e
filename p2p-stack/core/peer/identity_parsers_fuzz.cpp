// Feeds outside input to the parsers a peer can reach: multiaddress text and binary forms,
// serialised keys, peer IDs (text, binary, address-info JSON) and the DNS answers behind
// dnsaddr resolution. Besides not crashing, every
// accepted value must survive its own round trip.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "p2p-stack/core/crypto/key.h"
#include "p2p-stack/core/peer/addr_info.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiaddr/dns_message.h"
#include "p2p-stack/multiaddr/multiaddr.h"

namespace {

namespace ma = p2p::multiaddr;
namespace crypto = p2p::crypto;
namespace peer = p2p::peer;

// Aborting makes the fuzzer keep the input as a crash, and unlike assert the check still runs when
// NDEBUG is defined.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Takes two digits a step, so "0801" gives the bytes 08 and 01; an odd last digit is dropped.
// std::stoi throws on a pair it can't read, which would stop the run at the first call of Seeds.
base::Bytes FromHex(std::string_view hex) {
  base::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

base::Bytes FromText(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// Valid inputs the mutations start from, so they reach past the first checks.
const std::vector<base::Bytes>& Seeds(int family) {
  // The tables are function statics, built once in this order on the first call, whichever family
  // asks for one. kAddrBytes reads kAddrTexts and so must stay below it.
  static const std::vector<base::Bytes> kAddrTexts = {
      FromText("/ip4/127.0.0.1/udp/1234/quic-v1"),
      FromText("/ip6zone/eth0/ip6/fe80::1/tcp/443/tls/sni/example.com/ws"),
      FromText("/dnsaddr/example.org/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"),
      FromText("/ip4/192.0.2.1/udp/443/quic-v1/webtransport/certhash/"
               "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g"),
      FromText("/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit/unix/tmp/x"),
  };
  static const std::vector<base::Bytes> kAddrBytes = [] {
    std::vector<base::Bytes> out;
    for (const base::Bytes& text : kAddrTexts) {
      // The parse result is dereferenced without a test, so a text added to kAddrTexts has to be a
      // valid multiaddress.
      out.push_back(ma::Multiaddr::Parse(std::string(text.begin(), text.end()))->Bytes());
    }
    return out;
  }();
  static const std::vector<base::Bytes> kKeys = {
      FromHex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"),
      FromHex("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99"),
      FromHex(
          "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d5308"
          "99d83abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597"
          "fb4dcec034e9f77c409e62"),
      FromHex("0802122053dadf1d5a164d6b4acdb15e24aa4c5b1d3461bdbd42abedb0a4404d56ced8fb"),
      FromHex("08031279307702010104203e5b1fe9712e6c314942a750bd67485de3c1efe85b1bfb520ae8f9ae3dfa4a"
              "4ca00a06082a8648ce3d030107a14403420004de3d300fa36ae0e8f5d530899d83abab44abf3161f16"
              "2a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9f77c409e"
              "62"),
  };
  // Base58 texts, a CID text and a JSON object share one table because FuzzIds hands the same
  // input to the text, binary and JSON parsers.
  static const std::vector<base::Bytes> kIds = {
      FromText("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"),
      FromText("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"),
      FromText("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"),
      FromText("{\"ID\":\"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N\",\"Addrs\":[\"/ip4/"
               "1.2.3.4/tcp/1\"]}"),
  };
  static const std::vector<base::Bytes> kDnsAnswers = {
      FromHex("123481800001000200000000085f646e7361646472076578616d706c65036f72670000100001c00c"
              "000500010000003c0002c00cc00c001000010000003c001e0e646e73616464723d2f6970342f310e"
              "39322e302e322e312f7463702f31"),
  };
  switch (family) {
    case 0:
      return kAddrTexts;
    case 1:
      return kAddrBytes;
    case 2:
      return kKeys;
    case 3:
      return kIds;
    default:
      return kDnsAnswers;
  }
}

// Byte 0 picks the parser family and byte 1 a seed; byte 2 says whether the rest is used
// alone, overwrites seed bytes (position, value pairs) or is appended to a cut seed.
base::Bytes Shape(int family, base::ByteSpan in) {
  // The family byte is already gone here, so in[0] is byte 1 of the fuzzer's input. With fewer
  // than two bytes there is no seed and mode to read, and the input goes on as it is, possibly
  // empty.
  if (in.size() < 2) return base::Bytes(in.begin(), in.end());
  const auto& seeds = Seeds(family);
  // A copy, since the modes below change it and the tables are shared by later runs. The modulus
  // keeps every byte value usable: with four seeds, 6 picks index 2.
  base::Bytes seed = seeds[in[0] % seeds.size()];
  const uint8_t mode = in[1] % 3;
  base::ByteSpan rest = in.subspan(2);
  if (mode == 0) return base::Bytes(rest.begin(), rest.end());
  if (mode == 1) {
    // The modulus keeps each write inside the seed, whose length never changes: in a 36-byte seed,
    // position 40 lands on 4. A later pair may overwrite an earlier one, and an odd last byte is
    // ignored.
    for (size_t i = 0; i + 1 < rest.size(); i += 2) seed[rest[i] % seed.size()] = rest[i + 1];
    return seed;
  }
  // The "+ 1" lets the cut fall anywhere from nothing to the whole seed, and resize never grows
  // it: for 36 bytes, 36 keeps all and 37 wraps to 0. With no bytes left the plain seed is tested.
  if (!rest.empty()) seed.resize(rest[0] % (seed.size() + 1));
  if (rest.size() > 1) seed.insert(seed.end(), rest.begin() + 1, rest.end());
  return seed;
}

std::string AsText(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Compares parsed addresses, not the input text, so a text that String would spell differently is
// no failure. The binary form is checked from the same address, which ties both parsers together.
void FuzzAddrText(const base::Bytes& input) {
  auto addr = ma::Multiaddr::Parse(AsText(input));
  if (!addr) return;
  auto again = ma::Multiaddr::Parse(addr->String());
  Require(again.has_value() && *again == *addr, "multiaddr text round trip");
  auto from_bytes = ma::Multiaddr::FromBytes(addr->Bytes());
  Require(from_bytes.has_value() && *from_bytes == *addr, "multiaddr binary round trip");
}

void FuzzAddrBytes(const base::Bytes& input) {
  auto addr = ma::Multiaddr::FromBytes(input);
  if (!addr) return;
  // Stricter than the text check: the accepted bytes themselves must come back, so a second
  // encoding of the same address would abort here.
  Require(addr->Bytes() == input, "multiaddr binary form is exact");
  (void)addr->String();
  // Run only to find crashes. Nothing is required of the results, as an address need not name a
  // peer and a peer ID need not embed its key.
  auto [transport, id] = peer::SplitAddr(*addr);
  (void)transport;
  (void)id.ExtractPublicKey();
}

// Both key parsers get the same bytes, and a rejection by one does not keep the other from
// running. Each success holds a pointer, hence the double dereference to reach the key.
void FuzzKeys(const base::Bytes& input) {
  static const base::Bytes kMessage = {'m', 's', 'g'};
  if (auto pub = crypto::UnmarshalPublicKey(input)) {
    auto marshalled = crypto::MarshalPublicKey(**pub);
    Require(marshalled.has_value(), "parsed public key marshals");
    auto again = crypto::UnmarshalPublicKey(*marshalled);
    // Equality is asked of the keys and not of the bytes, so the parser may accept an encoding
    // that marshalling would write differently.
    Require(again.has_value() && (*again)->Equals(**pub), "public key round trip");
    (void)(*pub)->Verify(kMessage, input);
    // MatchesPublicKey derives the ID a second time and compares, so this requires that every
    // parsed key has an ID and that deriving it is repeatable.
    auto id = peer::IDFromPublicKey(**pub);
    Require(id.has_value() && id->MatchesPublicKey(**pub), "public key gives its ID");
  }
  if (auto priv = crypto::UnmarshalPrivateKey(input)) {
    auto marshalled = crypto::MarshalPrivateKey(**priv);
    Require(marshalled.has_value(), "parsed private key marshals");
    auto again = crypto::UnmarshalPrivateKey(*marshalled);
    Require(again.has_value() && (*again)->Equals(**priv), "private key round trip");
    // ID::MatchesPrivateKey and IDFromPrivateKey dereference GetPublic() without a test and rely
    // on this.
    Require((*priv)->GetPublic() != nullptr, "private key has a public half");
  }
}

// Texts that Decode reads as base58 rather than as a CID.
bool DecodesAsBase58(const std::string& text) {
  return text.starts_with("Qm") || text.starts_with("1");
}

void FuzzIds(const base::Bytes& input) {
  const std::string text = AsText(input);
  // String writes base58 for every ID, but one taken from a CID can hold a multihash whose text
  // begins with neither prefix. Decode would read that text as a CID, so the round trip is asked
  // only where the prefix leads back to base58. The helper's test must match the one in Decode.
  if (auto id = peer::Decode(text); id && DecodesAsBase58(id->String())) {
    auto again = peer::Decode(id->String());
    Require(again.has_value() && *again == *id, "peer ID text round trip");
  }
  peer::ID binary;
  if (binary.Unmarshal(input)) {
    Require(binary.Marshal() == input, "peer ID binary form is exact");
    (void)binary.ExtractPublicKey();
  }
  peer::AddrInfo info;
  if (info.UnmarshalJSON(text) && DecodesAsBase58(info.ID.String())) {
    auto json = info.MarshalJSON();
    Require(json.has_value(), "addr info marshals");
    // A fresh object, so that equality can't come from values left by the first parse.
    peer::AddrInfo again;
    Require(again.UnmarshalJSON(*json).has_value() && again == info, "addr info JSON round trip");
  }
}

void FuzzDnsAnswer(const base::Bytes& input) {
  auto records = ma::ParseTxtAnswer(input);
  if (!records) return;
  // Strictly smaller, because the message also holds at least its 12-byte DNS header.
  for (const std::string& record : *records)
    Require(record.size() < input.size(), "TXT record fits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The modulus must equal the number of families handled by this switch and by the one in Seeds;
  // the last family takes the default branch in both. A first byte of 7 gives family 2, the keys.
  const int family = data[0] % 5;
  const base::Bytes input = Shape(family, base::ByteSpan(data + 1, size - 1));
  switch (family) {
    case 0:
      FuzzAddrText(input);
      break;
    case 1:
      FuzzAddrBytes(input);
      break;
    case 2:
      FuzzKeys(input);
      break;
    case 3:
      FuzzIds(input);
      break;
    default:
      FuzzDnsAnswer(input);
      break;
  }
  return 0;
}
