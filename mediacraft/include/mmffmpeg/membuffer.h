// Byte store under pictures and audio buffers.
#pragma once

#include <cstdint>

namespace mmffmpeg {

// Owned storage is allocated 32 bytes past the size asked for, so SIMD code
// may read a little beyond the end. Shared through std::shared_ptr, never copied.
class MemBuffer {
public:
    MemBuffer();
    // data null: owned storage of `size` bytes; otherwise wraps the caller's
    // memory, which the buffer never frees.
    MemBuffer(uint64_t size, uint8_t* data);
    ~MemBuffer();

    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    // Moves let a vector of buffers grow; the source is left empty.
    MemBuffer(MemBuffer&& other) noexcept;
    MemBuffer& operator=(MemBuffer&& other) noexcept;

    uint64_t size() const { return size_; }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    bool foreign() const { return foreign_; }

    // Never shrinks storage; growing keeps the first (old size) bytes and
    // leaves the rest uninitialised. Growing caller memory moves the bytes
    // into owned storage and leaves the caller's memory alone.
    void resize(uint64_t n);

private:
    void release();

    uint64_t size_;
    uint8_t* data_;
    bool foreign_;
    // Bytes usable without reallocating, so shrinking and growing back keeps
    // the storage and its contents.
    uint64_t capacity_;
};

} // namespace mmffmpeg
