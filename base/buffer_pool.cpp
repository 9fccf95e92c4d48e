/*
 * Hands out reference-counted byte buffers and takes them back for reuse. Each handle points to a
 * heap Storage with the bytes, their length and the holder count; Get makes or reuses one, Split
 * adds a holder, and Drop, the common path of destruction, move assignment and Release, lets the
 * last holder return or free it. The mutex guards the idle lists, while the counts are atomic and
 * need no lock.
 */
#include "base/buffer_pool.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace base {

struct Buffer::Storage {
  Storage(size_t capacity, std::weak_ptr<BufferPool::Core> pool)
      : bytes(std::make_unique_for_overwrite<uint8_t[]>(capacity)),
        cap(capacity),
        home(std::move(pool)) {}
  std::unique_ptr<uint8_t[]> bytes;
  // Fixed for the storage's life; Return finds the size class by matching it exactly.
  const size_t cap;
  size_t len = 0;
  std::atomic<size_t> refs{1};
  // Weak: idle buffers sit inside the pool, and a buffer may outlive its pool.
  const std::weak_ptr<BufferPool::Core> home;
};

struct BufferPool::Core {
  struct SizeClass {
    BufferClass limits;
    std::vector<std::unique_ptr<Buffer::Storage>> idle;
  };
  std::vector<SizeClass> classes;  // ascending capacity
  mutable std::mutex mu;

  void Return(Buffer::Storage* storage) {
    // Taking ownership first means a storage that finds its class full is freed on return. Being
    // declared before the lock, owned is destroyed after the mutex is released.
    std::unique_ptr<Buffer::Storage> owned(storage);
    std::lock_guard lock(mu);
    for (SizeClass& c : classes) {
      if (c.limits.capacity == storage->cap) {
        if (c.idle.size() < c.limits.max_idle) c.idle.push_back(std::move(owned));
        return;
      }
    }
  }
};

Buffer::Buffer(Buffer&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Drop();
    storage_ = std::exchange(other.storage_, nullptr);
  }
  return *this;
}

Buffer::~Buffer() { Drop(); }

std::span<uint8_t> Buffer::Data() {
  if (storage_ == nullptr) return {};
  return {storage_->bytes.get(), storage_->len};
}

std::span<const uint8_t> Buffer::Data() const {
  if (storage_ == nullptr) return {};
  return {storage_->bytes.get(), storage_->len};
}

std::span<uint8_t> Buffer::Spare() {
  if (storage_ == nullptr) return {};
  return {storage_->bytes.get() + storage_->len, storage_->cap - storage_->len};
}

size_t Buffer::Len() const { return storage_ == nullptr ? 0 : storage_->len; }

size_t Buffer::Cap() const { return storage_ == nullptr ? 0 : storage_->cap; }

Result<void> Buffer::SetLen(size_t len) {
  // An empty handle has capacity 0, so only length 0 succeeds on it, and the null check below
  // skips the store.
  if (len > Cap()) {
    return std::unexpected(
        Error(fmt::format("buffer length {} exceeds its capacity of {}", len, Cap())));
  }
  if (storage_ != nullptr) storage_->len = len;
  return {};
}

Buffer Buffer::Split() const {
  if (storage_ == nullptr) return Buffer();
  // Relaxed is enough: this handle already holds a reference, so the count cannot reach zero
  // meanwhile.
  storage_->refs.fetch_add(1, std::memory_order_relaxed);
  return Buffer(storage_);
}

Result<void> Buffer::Release() {
  if (storage_ == nullptr) return std::unexpected(Error("buffer pool: BUG: buffer released twice"));
  Drop();
  return {};
}

void Buffer::Drop() {
  Storage* storage = std::exchange(storage_, nullptr);
  if (storage == nullptr) return;
  // acq_rel: the last holder must see every other holder's use of the bytes before reuse.
  if (storage->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // lock() gives null when the pool is gone and also for oversized buffers, whose home was never
  // set; both are freed directly. Otherwise the shared pointer keeps Core alive during Return.
  if (std::shared_ptr<BufferPool::Core> pool = storage->home.lock()) {
    pool->Return(storage);
  } else {
    delete storage;
  }
}

size_t Buffer::RefCount() const {
  return storage_ == nullptr ? 0 : storage_->refs.load(std::memory_order_relaxed);
}

BufferPool::BufferPool(std::vector<BufferClass> classes) : core_(std::make_shared<Core>()) {
  // Get takes the first class that is large enough, so ascending order makes that the smallest
  // fit.
  std::sort(classes.begin(), classes.end(),
            [](const BufferClass& a, const BufferClass& b) { return a.capacity < b.capacity; });
  for (const BufferClass& c : classes) core_->classes.push_back({c, {}});
}

BufferPool::~BufferPool() = default;

Buffer BufferPool::Get(size_t size) {
  std::unique_ptr<Buffer::Storage> storage;
  size_t capacity = size;
  bool pooled = false;
  {
    std::lock_guard lock(core_->mu);
    auto it = std::find_if(core_->classes.begin(), core_->classes.end(),
                           [&](const Core::SizeClass& c) { return c.limits.capacity >= size; });
    if (it != core_->classes.end()) {
      pooled = true;
      capacity = it->limits.capacity;
      if (!it->idle.empty()) {
        storage = std::move(it->idle.back());
        it->idle.pop_back();
      }
    }
  }
  // The lock is released by now, so allocating does not hold up other threads. A reused storage
  // left its last Drop with a count of zero and needs it set to one again.
  if (storage) {
    storage->refs.store(1, std::memory_order_relaxed);
  } else {
    storage = std::make_unique<Buffer::Storage>(
        capacity, pooled ? std::weak_ptr<Core>(core_) : std::weak_ptr<Core>());
  }
  storage->len = size;
  return Buffer(storage.release());
}

size_t BufferPool::IdleCount() const {
  std::lock_guard lock(core_->mu);
  size_t n = 0;
  for (const Core::SizeClass& c : core_->classes) n += c.idle.size();
  return n;
}

BufferPool& SharedBufferPool() {
  // About 1.5 to 2 MiB may sit idle per class: routers have little memory to spare.
  static BufferPool& pool = *new BufferPool({{1452, 1024}, {20480, 80}, {65536, 32}});
  return pool;
}

}  // namespace base
