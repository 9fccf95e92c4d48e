// The unpacking stub: finds the program packed behind it in its own file, decompresses it into
// an anonymous memory file and executes that in place, with the same argv and environment. The
// exec replaces the stub inside the same process, so the PID, signals, arguments and exit
// status are the program's own. Every failure prints one line and exits 127.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "packed_format.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

enum { kFailureStatus = 127, kMaxMemfdName = 64 };

extern char** environ;

static const char* program_name = "packed program";

static void WriteText(const char* text) {
  size_t length = strlen(text);
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= (size_t)n;
  }
}

// "<name>: <what>[: <detail>]" and exit 127, the shell's status for "could not run".
static _Noreturn void Fail(const char* what, const char* detail) {
  WriteText(program_name);
  WriteText(": ");
  WriteText(what);
  if (detail != NULL) {
    WriteText(": ");
    WriteText(detail);
  }
  WriteText("\n");
  _exit(kFailureStatus);
}

static const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

// Newer kernels want executable memory files asked for explicitly; older ones reject the flag.
static int CreateMemoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create(name, MFD_CLOEXEC);
  return fd;
}

int main(int argc, char** argv) {
  (void)argc;
  char memfd_name[kMaxMemfdName] = "packed";
  if (argv[0] != NULL && argv[0][0] != '\0') {
    program_name = argv[0];
    strncpy(memfd_name, BaseName(argv[0]), sizeof memfd_name - 1);
  }

  int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) Fail("cannot open /proc/self/exe", strerror(errno));
  struct stat st;
  if (fstat(self, &st) != 0) Fail("cannot stat /proc/self/exe", strerror(errno));
  uint64_t file_size = (uint64_t)st.st_size;

  unsigned char trailer[kPackTrailerSize];
  if (file_size < kPackTrailerSize ||
      pread(self, trailer, sizeof trailer, (off_t)(file_size - kPackTrailerSize)) !=
          (ssize_t)sizeof trailer ||
      memcmp(trailer + kPackTrailerSize - kPackMagicSize, ZERLA_PACK_MAGIC, kPackMagicSize) != 0) {
    Fail("no packed program found in this file", NULL);
  }
  uint64_t payload_size = PackLoad64(trailer);
  uint64_t program_size = PackLoad64(trailer + 8);
  if (payload_size == 0 || payload_size > file_size - kPackTrailerSize || program_size == 0 ||
      program_size > SIZE_MAX) {
    Fail("packed program is corrupt", "bad sizes in the trailer");
  }

  unsigned char* file = mmap(NULL, (size_t)file_size, PROT_READ, MAP_PRIVATE, self, 0);
  if (file == MAP_FAILED) Fail("cannot map /proc/self/exe", strerror(errno));
  const unsigned char* payload = file + (file_size - kPackTrailerSize - payload_size);
  if (ZSTD_getFrameContentSize(payload, (size_t)payload_size) != program_size) {
    Fail("packed program is corrupt", "frame header does not match the trailer");
  }

  int out = CreateMemoryFile(memfd_name);
  if (out < 0) Fail("cannot create a memory file", strerror(errno));
  if (ftruncate(out, (off_t)program_size) != 0) {
    Fail("cannot size the memory file", strerror(errno));
  }
  unsigned char* program =
      mmap(NULL, (size_t)program_size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
  if (program == MAP_FAILED) Fail("cannot map the memory file", strerror(errno));
  // One shot into the final buffer: no window buffer is needed, whatever window the packer used.
  size_t written = ZSTD_decompress(program, (size_t)program_size, payload, (size_t)payload_size);
  if (ZSTD_isError(written)) Fail("packed program is corrupt", ZSTD_getErrorName(written));
  if (written != program_size) Fail("packed program is corrupt", "short program");
  munmap(program, (size_t)program_size);
  munmap(file, (size_t)file_size);
  close(self);

  fexecve(out, argv, environ);
  Fail("cannot run the unpacked program", strerror(errno));
}
