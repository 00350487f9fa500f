/*
 * Recycles heap blocks instead of freeing them. A FixedBufferPool holds blocks of one size in two
 * lists, free and on loan, and moves them between the lists; the blocks in the free list go back
 * to the heap when the pool is destroyed. PoolAllocator keeps one such pool per requested size and
 * remembers the size behind each loaned pointer, so release needs the pointer alone. One mutex
 * guards both of its maps, while FixedBufferPool does no locking itself.
 */
#include <mmffmpeg/bufferpool.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace mmffmpeg {

FixedBufferPool::FixedBufferPool(uint64_t size) : size_(size) {}

FixedBufferPool::FixedBufferPool(FixedBufferPool&& other) noexcept
    : size_(other.size_), free_(std::move(other.free_)), loans_(std::move(other.loans_))
{
    other.free_.clear();
    other.loans_.clear();
}

FixedBufferPool::~FixedBufferPool()
{
    for (void* buffer : free_)
        ::operator delete(buffer);
}

void* FixedBufferPool::alloc()
{
    if (free_.empty()) {
        // Make room on the loan list first so a failure leaves the pool unchanged.
        loans_.push_front(nullptr);
        try {
            loans_.front() = ::operator new(size_);
        } catch (...) {
            loans_.pop_front();
            throw;
        }
        return loans_.front();
    }
    // Splicing relinks the existing list node, so reuse allocates nothing, and the block released
    // last is handed out first.
    loans_.splice(loans_.begin(), free_, free_.begin());
    return loans_.front();
}

void FixedBufferPool::release(void* buffer)
{
    auto it = std::find(loans_.begin(), loans_.end(), buffer);
    if (it != loans_.end())
        free_.splice(free_.begin(), loans_, it);
}

void FixedBufferPool::getStatus(uint64_t& total, uint64_t& used) const
{
    total = (free_.size() + loans_.size()) * size_;
    used = loans_.size() * size_;
}

void* PoolAllocator::alloc(uint64_t size)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto pool = pools_.find(size);
    if (pool == pools_.end())
        pool = pools_.emplace(size, FixedBufferPool(size)).first;
    void* buffer = pool->second.alloc();
    // If the owner cannot be recorded, the block returns to its pool; otherwise release would not
    // recognise it.
    try {
        owners_.emplace(buffer, size);
    } catch (...) {
        pool->second.release(buffer);
        throw;
    }
    return buffer;
}

void PoolAllocator::release(void* buffer)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto owner = owners_.find(buffer);
    if (owner == owners_.end())
        throw std::bad_alloc();
    auto pool = pools_.find(owner->second);
    if (pool == pools_.end())
        throw std::runtime_error("PoolAllocator corrupted");
    pool->second.release(buffer);
    owners_.erase(owner);
}

void PoolAllocator::getStatus(uint64_t& total, uint64_t& used) const
{
    std::lock_guard<std::mutex> guard(lock_);
    total = 0;
    used = 0;
    for (const auto& entry : pools_) {
        uint64_t t = 0, u = 0;
        entry.second.getStatus(t, u);
        total += t;
        used += u;
    }
}

} // namespace mmffmpeg
