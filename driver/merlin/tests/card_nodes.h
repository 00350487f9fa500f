// For tests of cards probed by the module: an open device node and a frame
// buffer in user pages.
#ifndef MERLIN_CARD_NODES_H
#define MERLIN_CARD_NODES_H

#include <ksim/sim.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

class NodeFile {
public:
    explicit NodeFile(const char* name) { rc_ = ksim_open(name, 2, &file_); }
    ~NodeFile()
    {
        if (file_)
            ksim_close(file_);
    }
    NodeFile(const NodeFile&) = delete;
    NodeFile& operator=(const NodeFile&) = delete;
    int rc() const { return rc_; }
    long ioctl(unsigned cmd, const void* arg) const { return ksim_ioctl(file_, cmd, (unsigned long)arg); }

private:
    ksim_file* file_ = nullptr;
    int rc_;
};

// A frame in user pages (not the heap), released with the fixture.
struct Pages {
    explicit Pages(size_t bytes) : len((bytes + 4095) / 4096 * 4096)
    {
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Pages()
    {
        if (data)
            munmap(data, len);
    }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    size_t len;
    uint8_t* data;
};

#endif
