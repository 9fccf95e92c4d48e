// Packs an executable behind the unpacking stub: the program is compressed into one zstd frame
// (level 19, long-distance matching, content size and checksum recorded so the stub can size
// its buffer and detect corruption) and written as [stub][frame][trailer].
//
//   zerla-packer --stub STUB --output OUT PROGRAM
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "tools/packer/packed_format.h"

namespace packer {
namespace {

// Turns two ELF files into one executable that carries the second inside the first. Main parses
// the arguments and hands the paths to Pack, which reads and checks both inputs, compresses the
// program and builds the trailer before WriteExecutable touches the disk. Errors travel back as
// base::Result values, gaining context on the way, and are printed in Main alone.
constexpr int kLevel = 19;
constexpr uint8_t kElfMagic[] = {0x7f, 'E', 'L', 'F'};

using base::Bytes;

// An empty file is not an error here; it yields empty Bytes, which IsElf then turns down.
base::Result<Bytes> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(base::Wrap(base::Errno(errno), "open " + path));
  // The extra parentheses keep this from being parsed as a function declaration.
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(base::Wrap(base::Errno(errno), "read " + path));
  return data;
}

bool IsElf(const Bytes& data) {
  // The size test comes first so that std::equal never reads past the end of a shorter file.
  return data.size() >= sizeof kElfMagic &&
         std::equal(kElfMagic, std::end(kElfMagic), data.begin());
}

base::Result<Bytes> Compress(const Bytes& program) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return std::unexpected(base::Error("zstd: out of memory"));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // The stub compares this recorded size with the one in the trailer and refuses to run on a
  // mismatch.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  // With room for the worst case, even incompressible input cannot fail for lack of space.
  Bytes frame(ZSTD_compressBound(program.size()));
  size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), program.data(), program.size());
  ZSTD_freeCCtx(cctx);
  // n is either a length or an error code, so it must be tested before it is used to resize the
  // frame.
  if (ZSTD_isError(n)) {
    return std::unexpected(base::Error(std::string("zstd: ") + ZSTD_getErrorName(n)));
  }
  frame.resize(n);
  return frame;
}

// Writes beside the target and renames, so a failed run never leaves a half-written program.
base::Result<void> WriteExecutable(const std::string& path, const Bytes& stub, const Bytes& frame,
                                   const uint8_t (&trailer)[kPackTrailerSize]) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return std::unexpected(base::Wrap(base::Errno(errno), "create " + tmp));
  // A write may take only part of the data: if 4 of 10 bytes go out, p moves on by 4 and the loop
  // retries with 6.
  auto write_all = [fd](const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  // The order here is the file layout, and the first failure stops the chain. fchmod is needed
  // because the umask trims the mode given to open: under 077, 0755 would become 0700.
  bool ok = write_all(stub.data(), stub.size()) && write_all(frame.data(), frame.size()) &&
            write_all(trailer, sizeof trailer) && ::fchmod(fd, 0755) == 0;
  // Saved at once, since close and unlink may overwrite errno.
  int err = errno;
  // close can report a late write error; it counts only if nothing failed earlier.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(base::Wrap(base::Errno(err), "write " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int rename_err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(base::Wrap(base::Errno(rename_err), "rename to " + path));
  }
  return {};
}

base::Result<void> Pack(const std::string& stub_path, const std::string& program_path,
                        const std::string& output_path) {
  auto stub = ReadFile(stub_path);
  if (!stub) return std::unexpected(stub.error());
  if (!IsElf(*stub)) return std::unexpected(base::Error(stub_path + ": not an ELF executable"));
  auto program = ReadFile(program_path);
  if (!program) return std::unexpected(program.error());
  // Only ELF: the stub's memory file closes on exec, which an interpreter of a script would need.
  if (!IsElf(*program)) {
    return std::unexpected(base::Error(program_path + ": not an ELF executable"));
  }
  auto frame = Compress(*program);
  if (!frame) return std::unexpected(base::Wrap(frame.error(), "compress " + program_path));

  uint8_t trailer[kPackTrailerSize];
  // Bytes 0-7 hold the frame size, 8-15 the program size and 16-23 the magic. With a 1000-byte
  // stub and a 500-byte frame the file has 1524 bytes, and the stub finds the frame at 1524 - 24 -
  // 500 = 1000.
  PackStore64(trailer, frame->size());
  PackStore64(trailer + 8, program->size());
  std::copy_n(ZERLA_PACK_MAGIC, kPackMagicSize, trailer + kPackTrailerSize - kPackMagicSize);
  return WriteExecutable(output_path, *stub, *frame, trailer);
}

int Main(int argc, char** argv) {
  std::string stub;
  std::string output;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option given last, without a value, falls through and is taken as an input path.
    if ((arg == "--stub" || arg == "--output") && i + 1 < argc) {
      (arg == "--stub" ? stub : output) = argv[++i];
    } else {
      inputs.emplace_back(arg);
    }
  }
  if (stub.empty() || output.empty() || inputs.size() != 1) {
    std::fputs("usage: zerla-packer --stub STUB --output OUT PROGRAM\n", stderr);
    return 2;
  }
  if (auto packed = Pack(stub, inputs.front(), output); !packed) {
    std::fprintf(stderr, "zerla-packer: %s\n", packed.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace packer

int main(int argc, char** argv) { return packer::Main(argc, argv); }
