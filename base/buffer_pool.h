#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.h"

namespace base {

class BufferPool;

// One holder's reference to a pooled byte buffer; the bytes go back to their pool when the last
// holder lets go. Move-only, so each handle is exactly one reference and the count cannot drift.
// Handles made by Split() share the bytes and the length: several packets of one datagram read
// the same buffer. Writing the bytes while others read them is the holders' own business.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Lets go of the reference, as Release() does, if it is still held.
  ~Buffer();

  // False for an empty handle (default-made, moved from or released).
  explicit operator bool() const { return storage_ != nullptr; }

  // The Len() bytes in use, and the Cap() - Len() bytes of room behind them. A buffer fresh from
  // its pool holds whatever its last user left there.
  [[nodiscard]] std::span<uint8_t> Data();
  [[nodiscard]] std::span<const uint8_t> Data() const;
  [[nodiscard]] std::span<uint8_t> Spare();
  [[nodiscard]] size_t Len() const;
  [[nodiscard]] size_t Cap() const;
  // Sets the length in use; beyond Cap() it fails and the length stays.
  [[nodiscard]] Result<void> SetLen(size_t len);

  // Another holder of the same bytes; the reference count goes up by one. Thread-safe with
  // respect to the other holders' Split() and Release().
  [[nodiscard]] Buffer Split() const;
  // Drops this holder's reference and empties the handle; the last reference returns the
  // bytes to the pool. Releasing an empty handle, a second release, is a bug reported as an
  // error: nothing is returned to the pool twice.
  [[nodiscard]] Result<void> Release();
  // The number of holders; 0 for an empty handle.
  [[nodiscard]] size_t RefCount() const;

 private:
  friend class BufferPool;
  struct Storage;
  explicit Buffer(Storage* storage) : storage_(storage) {}
  void Drop();  // lets go of the reference if held
  Storage* storage_ = nullptr;
};

// One size class of a pool: its buffers' capacity, and how many may wait idle for reuse (more
// are freed, so a burst does not pin its memory for good).
struct BufferClass {
  size_t capacity;
  size_t max_idle;
};

// A thread-safe pool of buffers in fixed size classes. Get(n) takes a buffer from the smallest
// class that holds n bytes, making one when the class has none idle; a request larger than
// every class gets an unpooled buffer of exactly its size, freed on release. Buffers may
// outlive the pool.
class BufferPool {
 public:
  explicit BufferPool(std::vector<BufferClass> classes);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer with one holder and Len() == size.
  [[nodiscard]] Buffer Get(size_t size);
  // Buffers waiting for reuse, over all classes.
  [[nodiscard]] size_t IdleCount() const;

 private:
  friend class Buffer;
  struct Core;
  std::shared_ptr<Core> core_;
};

// The process-wide pool: classes of 1452 bytes (one packet), 20480 (a segmentation-offload
// batch) and 65536 (stream reads and records).
[[nodiscard]] BufferPool& SharedBufferPool();

}  // namespace base
