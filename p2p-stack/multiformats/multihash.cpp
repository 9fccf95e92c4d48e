/*
 * Reads, writes and computes multihashes: a varint function code, a varint digest length, then the
 * digest. ReadMultihash and DecodeMultihash both go through ReadHeader, which checks the length
 * against the bytes left, so the sums and subspans after it stay in bounds. The first tolerates
 * bytes after the digest, the second refuses them. MultihashSum hashes and leaves the framing to
 * EncodeMultihash.
 */
#include "p2p-stack/multiformats/multihash.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "p2p-stack/multiformats/varint.h"

namespace p2p::multiformats {

std::string_view MultihashName(uint64_t code) {
  switch (code) {
    case kIdentity:
      return "identity";
    case kSha1:
      return "sha1";
    case kSha2_256:
      return "sha2-256";
    case kSha2_512:
      return "sha2-512";
    default:
      return "";
  }
}

namespace {

struct Header {
  uint64_t code;
  uint64_t length;
  size_t size;  // bytes of the two varints
};

base::Result<Header> ReadHeader(base::ByteSpan in) {
  auto code = ReadUvarint(in);
  if (!code) return std::unexpected(base::Wrap(std::move(code).error(), "multihash code"));
  auto length = ReadUvarint(in.subspan(code->size));
  if (!length) return std::unexpected(base::Wrap(std::move(length).error(), "multihash length"));
  const size_t header = code->size + length->size;
  // The subtraction cannot wrap, as both varints were read out of `in`, while adding the header to
  // an unchecked length could. With 34 bytes and a header of 2, a length of 32 passes and 33
  // fails.
  if (length->value > in.size() - header) {
    return std::unexpected(base::Error(fmt::format("multihash length {} exceeds the {} bytes left",
                                                   length->value, in.size() - header)));
  }
  return Header{.code = code->value, .length = length->value, .size = header};
}

}  // namespace

base::Result<size_t> ReadMultihash(base::ByteSpan in) {
  auto header = ReadHeader(in);
  if (!header) return std::unexpected(std::move(header).error());
  return header->size + header->length;
}

base::Result<DecodedMultihash> DecodeMultihash(base::ByteSpan in) {
  auto header = ReadHeader(in);
  if (!header) return std::unexpected(std::move(header).error());
  if (header->size + header->length != in.size()) {
    return std::unexpected(base::Error(fmt::format("multihash has {} bytes after its digest",
                                                   in.size() - header->size - header->length)));
  }
  return DecodedMultihash{.code = header->code, .digest = in.subspan(header->size)};
}

base::Bytes EncodeMultihash(uint64_t code, base::ByteSpan digest) {
  base::Bytes out;
  // The exact size: a 32-byte digest under code 0x12 takes 1 + 1 + 32 = 34 bytes.
  out.reserve(UvarintSize(code) + UvarintSize(digest.size()) + digest.size());
  AppendUvarint(out, code);
  AppendUvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

base::Result<base::Bytes> MultihashSum(uint64_t code, base::ByteSpan data) {
  switch (code) {
    // Identity keeps the data itself as the digest, so the result grows with the input.
    case kIdentity:
      return EncodeMultihash(code, data);
    case kSha2_256: {
      uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(data.data(), data.size(), digest);
      return EncodeMultihash(code, digest);
    }
    case kSha2_512: {
      uint8_t digest[SHA512_DIGEST_LENGTH];
      SHA512(data.data(), data.size(), digest);
      return EncodeMultihash(code, digest);
    }
    // kSha1 ends up here too: it has a name and decodes, but is not computed.
    default:
      return std::unexpected(
          base::Error(fmt::format("multihash function {:#x} is not supported", code)));
  }
}

}  // namespace p2p::multiformats
