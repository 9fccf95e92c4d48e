#pragma once
// A packed program is [unpacking stub][one zstd frame holding the program][trailer]. The trailer
// sits at the very end so the stub finds it from its own size; it is written little-endian
// whatever the machine, so a packer on one host can pack for another.
#include <stddef.h>
#include <stdint.h>

#define ZERLA_PACK_MAGIC "ZRLPACK1"

enum {
  kPackMagicSize = 8,
  // payload size (u64), program size (u64), magic
  kPackTrailerSize = 8 + 8 + kPackMagicSize,
};

static inline uint64_t PackLoad64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

static inline void PackStore64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
