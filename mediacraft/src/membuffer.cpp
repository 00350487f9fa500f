/*
 * A movable byte buffer that either owns its storage or borrows the caller's. foreign_ records
 * which, and decides whether release deletes it. Growing a borrowed buffer copies it into owned
 * storage.
 */
#include <mmffmpeg/membuffer.h>

#include <cstring>
#include <utility>

namespace mmffmpeg {

namespace {
// Slack past the usable size for readers that overrun by a vector width.
constexpr uint64_t kPadding = 32;
} // namespace

MemBuffer::MemBuffer() : size_(0), data_(nullptr), foreign_(false), capacity_(0) {}

MemBuffer::MemBuffer(uint64_t size, uint8_t* data) : size_(0), data_(nullptr), foreign_(false), capacity_(0)
{
    // Borrowed memory must outlive its use here; a null pointer asks for owned storage instead.
    if (data) {
        size_ = size;
        data_ = data;
        foreign_ = true;
        capacity_ = size;
    } else {
        resize(size);
    }
}

MemBuffer::~MemBuffer() { release(); }

MemBuffer::MemBuffer(MemBuffer&& other) noexcept
    : size_(std::exchange(other.size_, 0)), data_(std::exchange(other.data_, nullptr)),
      foreign_(std::exchange(other.foreign_, false)), capacity_(std::exchange(other.capacity_, 0))
{
}

MemBuffer& MemBuffer::operator=(MemBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        size_ = std::exchange(other.size_, 0);
        data_ = std::exchange(other.data_, nullptr);
        foreign_ = std::exchange(other.foreign_, false);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

// Leaves size_ and foreign_ as they were, so callers that go on using the object must set them.
void MemBuffer::release()
{
    if (!foreign_)
        delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
}

void MemBuffer::resize(uint64_t n)
{
    // Shrinking keeps the storage, borrowed or not.
    if (n <= capacity_) {
        size_ = n;
        return;
    }
    // Allocated before the old storage goes, so a failed allocation changes nothing. Bytes past
    // the old size are uninitialised.
    uint8_t* storage = new uint8_t[n + kPadding];
    if (data_ && size_ != 0)
        std::memcpy(storage, data_, size_);
    release();
    data_ = storage;
    foreign_ = false;
    size_ = n;
    capacity_ = n;
}

} // namespace mmffmpeg
