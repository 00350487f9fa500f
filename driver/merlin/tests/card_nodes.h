// For tests of cards probed by the module: an open device node, a frame
// buffer in user pages, a grab into them and a fixture for one card.
#ifndef MERLIN_CARD_NODES_H
#define MERLIN_CARD_NODES_H

#include "ksim_gtest.h"

#include <ksim/sim.h>

#include <kestrel_ioctl.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

// GRABFRAME2 on node into p, its buffer size all of p's pages unless size.
inline long grabInto(const NodeFile& node, const Pages& p, uint32_t format, KestrelGrab2* r, uint32_t size = 0)
{
    std::memset(r, 0, sizeof *r);
    r->buffer = p.data;
    r->buffer_size = size ? size : uint32_t(p.len);
    r->format = format;
    return node.ioctl(KESTREL_IOC_GRABFRAME2, r);
}

struct board;

// One card model (destroyed by Deleter) probed by the module loaded at
// loglevel 3, its board and a node; each test ends with the node closed, the
// card gone, the module unloaded and nothing left behind.
template <class Card, class Deleter> class CardModuleTest : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        ASSERT_EQ(0, ksim_module_load("merlin", "loglevel=3"));
    }
    void TearDown() override
    {
        node_.reset();
        card_.reset();
        EXPECT_EQ(0, ksim_module_unload("merlin"));
        EXPECT_EQ("", leaks()) << "left behind by the module";
        KsimTest::TearDown();
    }
    void open(const char* name = "kestrel8")
    {
        node_ = std::make_unique<NodeFile>(name);
        ASSERT_EQ(0, node_->rc());
    }
    long grab(Pages& p, uint32_t format, KestrelGrab2* r) { return grabInto(*node_, p, format, r); }

    std::unique_ptr<Card, Deleter> card_;
    std::unique_ptr<NodeFile> node_;
    board* b_ = nullptr;
};

#endif
