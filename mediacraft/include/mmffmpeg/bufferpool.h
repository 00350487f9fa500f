// Thread-safe recycler of raw buffers of exact sizes.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace mmffmpeg {

// Buffers of one size; last released is handed out first. No locking.
class FixedBufferPool {
public:
    explicit FixedBufferPool(uint64_t size);
    FixedBufferPool(FixedBufferPool&& other) noexcept;
    FixedBufferPool(const FixedBufferPool&) = delete;
    FixedBufferPool& operator=(const FixedBufferPool&) = delete;
    FixedBufferPool& operator=(FixedBufferPool&&) = delete;
    // Frees the free list; buffers still on loan stay with their borrowers.
    ~FixedBufferPool();

    void* alloc();
    // `buffer` must be one of this pool's loans.
    void release(void* buffer);
    void getStatus(uint64_t& total, uint64_t& used) const;

private:
    uint64_t size_;
    std::list<void*> free_;
    std::list<void*> loans_;
};

class PoolAllocator {
public:
    PoolAllocator() = default;
    PoolAllocator(const PoolAllocator&) = delete;
    PoolAllocator& operator=(const PoolAllocator&) = delete;

    void* alloc(uint64_t size);
    // Throws std::bad_alloc for a pointer it did not hand out, and
    // std::runtime_error "PoolAllocator corrupted" when its pool is missing.
    void release(void* buffer);
    void getStatus(uint64_t& total, uint64_t& used) const;

private:
    mutable std::mutex lock_;
    std::unordered_map<uint64_t, FixedBufferPool> pools_;
    std::unordered_map<void*, uint64_t> owners_;
};

} // namespace mmffmpeg
