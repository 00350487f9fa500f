// DMA lists over user pages and kernel buffers, sub-lists, DMA memory and
// memory references, with the device reaching memory through ksim's IOMMU
// (in bounce mode, where a missing sync shows as stale data).
#include "dma_fixture.h"

#include <merlin/dma.h>
#include <merlin/os.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the DMA layer from both ends: the CPU side makes lists, memory blocks and references
// on board_, and the device side reads and writes through f_ at the bus addresses those lists
// yield. In bounce mode the two sides see separate copies, so a test first shows the stale value,
// then syncs in the direction the data travels and compares again. Lists are freed before the
// buffers under them. Two tests fail the setup at one step after another and look for leftovers.
const uint32_t kPage = 4096;

// Rewinds before walking, so it can be called repeatedly on one list, and leaves the list at its
// end.
std::vector<dma_chunk> chunks(dma_list* l)
{
    std::vector<dma_chunk> out;
    dma_chunk c;
    dma_list_reset(l);
    while (dma_list_next(l, &c))
        out.push_back(c);
    return out;
}

uint64_t addr(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

class Dma : public DmaBoardTest {};

TEST_F(Dma, AUserListCoversTheBufferPageByPageFromItsOffset)
{
    struct {
        // The first chunk runs to the end of its page and the last takes what remains: offset 7
        // with 9000 bytes gives 4089 + 4096 + 815.
        uint32_t offset, length;
        std::vector<uint32_t> lengths;
    } cases[] = {
        { 4050, 100, { 46, 54 } }, // crosses a page boundary
        { 0, kPage, { kPage } },
        { 1, kPage, { kPage - 1, 1 } },
        { 123, 3 * kPage, { kPage - 123, kPage, kPage, 123 } },
        { 4095, 2, { 1, 1 } },
        { 7, 9000, { kPage - 7, kPage, 9000 - (kPage - 7) - kPage } }, // partial last page
    };
    char* buf = userPages(5);
    for (auto& c : cases) {
        char* start = buf + c.offset;
        dma_list* l = os_dma_user(board_, addr(start), c.length, DMA_DIR_FROM_DEVICE);
        ASSERT_TRUE(l) << c.offset << "+" << c.length;
        // Creation has already pinned and mapped the pages; mapping again must succeed without a
        // second pin, which the pin count below checks.
        ASSERT_TRUE(dma_list_map(l));
        auto got = chunks(l);
        ASSERT_EQ(c.lengths.size(), got.size());
        EXPECT_EQ(got.size(), l->count);
        uint32_t sum = 0;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(c.lengths[i], got[i].length) << "chunk " << i;
            // The first chunk's kernel address is where the buffer starts.
            uint64_t want = i == 0 ? addr(start) : (addr(start) & ~uint64_t(kPage - 1)) + i * kPage;
            EXPECT_EQ(want, got[i].kaddr) << "chunk " << i;
            EXPECT_EQ(1, ksim_page_pins(reinterpret_cast<void*>(got[i].kaddr))) << "pinned once";
            sum += got[i].length;
        }
        EXPECT_EQ(c.length, sum);
        uint32_t length = 0;
        // Starts as 1, so the lists of several pages pass only if the call really clears it.
        int contiguous = 1;
        EXPECT_EQ(addr(start), dma_buffer_kaddr(l, &length, &contiguous));
        EXPECT_EQ(c.length, length);
        EXPECT_EQ(got.size() == 1, contiguous != 0) << "the bus addresses of separate pages are apart";
        dma_list_free(l);
        EXPECT_EQ(0, ksim_page_pins(start));
        EXPECT_TRUE(ksim_page_dirty(start)) << "the device may have written it";
    }
}

TEST_F(Dma, AUserListRefusesWhatItCannotMap)
{
    char* ro = userPages(2, PROT_READ);
    char* rw = userPages(3);
    // Pages 0 and 2 stay mapped, so a list over all three can get hold of page 0 before it meets
    // the hole. The pin count on rw shows whether that page was let go.
    munmap(rw + kPage, kPage); // a hole in the middle
    void* kernel = os_mem_alloc_dma(kPage);
    board* no_device = mt_fake_board(nullptr);
    struct {
        const char* what;
        board* b;
        uint64_t address;
        uint32_t length;
        int direction;
    } cases[] = {
        { "zero length", board_, addr(rw), 0, DMA_DIR_FROM_DEVICE },
        { "a kernel address", board_, addr(kernel), 100, DMA_DIR_FROM_DEVICE },
        { "beyond user space", board_, 0xffff900000000000ull, 100, DMA_DIR_FROM_DEVICE },
        { "a range that wraps", board_, ~uint64_t(0) - 10, 100, DMA_DIR_FROM_DEVICE },
        { "a read-only buffer the device would write", board_, addr(ro), 100, DMA_DIR_FROM_DEVICE },
        { "an unmapped page inside", board_, addr(rw), 3 * kPage, DMA_DIR_FROM_DEVICE },
        { "direction 0", board_, addr(rw), 100, 0 },
        { "direction 4", board_, addr(rw), 100, 4 },
        { "a board without a DMA device", no_device, addr(rw), 100, DMA_DIR_FROM_DEVICE },
    };
    for (auto& c : cases) {
        EXPECT_FALSE(os_dma_user(c.b, c.address, c.length, c.direction)) << c.what;
        EXPECT_EQ(0, ksim_page_pins(rw)) << c.what;
    }
    mt_fake_board_free(no_device);
    os_mem_free_dma(kernel, kPage);

    // Offset and length whose page count wraps in 32 bits (to 2 pages, both
    // mapped): the count is taken in the address width, so the list is
    // refused for the unmapped rest instead of covering 8 KB of it.
    char* low = userPages(2);
    // The start's page offset plus the length is 0xFFF + 0xFFFFF002 = 0x100000001, just past 32
    // bits. With the whole range below the user limit, the refusal has to come from the pages and
    // not from the address check.
    ASSERT_LT(addr(low) + 0x100000000ull, 0x7ffffffff000ull) << "room for the range in user space";
    EXPECT_FALSE(os_dma_user(board_, addr(low) + kPage - 1, 0xFFFFF002u, DMA_DIR_FROM_DEVICE));
    EXPECT_EQ(0, ksim_page_pins(low));
}

TEST_F(Dma, AFailureAtEveryStepOfAUserListUnwinds)
{
    char* buf = userPages(4);
    int made = 0;
    // Each round makes the nth allocation or mapping fail. The first round in which no fault is
    // hit has run through all the steps and ends the loop; 40 is just a bound.
    for (long n = 1; n < 40; n++) {
        ksim_fault_arm(KSIM_FAULT_ALLOC | KSIM_FAULT_MAP, n);
        // Marks the place in the log, so that a message from an earlier round cannot satisfy the
        // check below.
        int from = ksim_printk_count();
        dma_list* l = os_dma_user(board_, addr(buf + 10), 3 * kPage, DMA_DIR_BOTH);
        unsigned kind = 0;
        bool hit = ksim_fault_hit(&kind, nullptr, 0);
        // Disarmed before anything else runs, so that the fault cannot strike the checks or the
        // free. Whether it was hit is read first.
        ksim_fault_disarm();
        if (l) {
            made++;
            // Offset 10 spreads three pages' worth of bytes over four: 4086 + 4096 + 4096 + 10.
            EXPECT_EQ(4u, l->count);
            dma_list_free(l);
        } else {
            EXPECT_TRUE(hit);
        }
        if (hit && kind == KSIM_FAULT_MAP) {
            EXPECT_TRUE(logged("MRL: udma_init: dma_map_page(", from));
        }
        EXPECT_EQ(0, ksim_page_pins(buf + 10));
        EXPECT_EQ("", leaks()) << "step " << n;
        if (!hit)
            break;
    }
    // One success is the final round without a fault. A second must come from a round that lost an
    // allocation and still produced a list.
    EXPECT_GE(made, 2) << "a failed contiguous allocation falls back to virtual memory";
}

TEST_F(Dma, TheDeviceWritesAndReadsUserPagesThroughTheListInBounceMode)
{
    ksim_dma_set_bounce(1);
    char* buf = userPages(3);
    std::memset(buf, 'u', 3 * kPage);
    char* start = buf + 1000;
    // From offset 1000 this makes two chunks, 3096 and 2904 bytes, so both the copy and the sync
    // have to cross a page boundary.
    const uint32_t len = 6000;
    dma_list* l = os_dma_user(board_, addr(start), len, DMA_DIR_BOTH);
    ASSERT_TRUE(l);
    auto got = chunks(l);
    std::vector<char> frame(len);
    for (uint32_t i = 0; i < len; i++)
        frame[i] = char('A' + i % 26);
    uint32_t at = 0;
    for (auto& c : got) {
        ASSERT_EQ(0, ksim_dma_write(f_, c.bus, frame.data() + at, c.length));
        at += c.length;
    }
    // The write landed in the bounce copy, so the CPU still sees the fill.
    EXPECT_EQ('u', start[0]) << "the device's copy reaches the CPU only with a sync";
    dma_list_sync_for_cpu(l);
    EXPECT_EQ(0, std::memcmp(frame.data(), start, len));
    EXPECT_EQ('u', start[-1]) << "nothing before the buffer";
    EXPECT_EQ('u', start[len]) << "nor after it";

    std::memset(start, 'c', len);
    char back[64];
    ASSERT_EQ(0, ksim_dma_read(f_, got[0].bus, back, sizeof back));
    EXPECT_EQ('A', back[0]) << "the CPU's writes reach the device only with a sync";
    dma_list_sync_for_device(l);
    // Chunk 1 starts at frame byte 3096, and 3096 % 26 = 2, so the device's old byte there was
    // 'C'. Reading 'c' proves that the sync reached the second page too.
    ASSERT_EQ(0, ksim_dma_read(f_, got[1].bus, back, sizeof back));
    EXPECT_EQ('c', back[0]);
    dma_list_free(l);

    dma_list* to_device = os_dma_user(board_, addr(start), len, DMA_DIR_TO_DEVICE);
    ASSERT_TRUE(to_device);
    long faults = ksim_dma_faults();
    // The mapping's direction is enforced on the device side: the write fails with -14 (EFAULT)
    // and is counted as a DMA fault.
    EXPECT_EQ(-14, ksim_dma_write(f_, chunks(to_device)[0].bus, "x", 1)) << "the device may only read it";
    EXPECT_EQ(faults + 1, ksim_dma_faults());
    dma_list_free(to_device);
}

TEST_F(Dma, AKernelListMapsAPageAlignedBufferPageByPage)
{
    ksim_dma_set_bounce(1);
    // Three full pages and a tail, so the fourth chunk must be cut to 100 bytes.
    const uint32_t len = 3 * kPage + 100;
    char* buf = static_cast<char*>(os_mem_alloc_dma(len));
    ASSERT_TRUE(buf);
    EXPECT_FALSE(os_dma_kernel(board_, buf + 8, 100, DMA_DIR_FROM_DEVICE)) << "not page-aligned";
    EXPECT_FALSE(os_dma_kernel(board_, buf, 0, DMA_DIR_FROM_DEVICE));
    EXPECT_FALSE(os_dma_kernel(board_, nullptr, 100, DMA_DIR_FROM_DEVICE));
    EXPECT_FALSE(os_dma_kernel(board_, buf, 100, 7));

    dma_list* l = os_dma_kernel(board_, buf, len, DMA_DIR_FROM_DEVICE);
    ASSERT_TRUE(l);
    auto got = chunks(l);
    ASSERT_EQ(4u, got.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(addr(buf) + i * kPage, got[i].kaddr);
        EXPECT_EQ(i < 3 ? kPage : 100u, got[i].length);
    }
    // Cleared after mapping, so the zero read below shows that the device's write has not yet
    // arrived.
    std::memset(buf, 0, len);
    ASSERT_EQ(0, ksim_dma_write(f_, got[3].bus, "tail", 4));
    EXPECT_EQ(0, buf[3 * kPage]);
    dma_list_sync_for_cpu(l);
    EXPECT_EQ(0, std::memcmp("tail", buf + 3 * kPage, 4));
    dma_list_free(l);
    os_mem_free_dma(buf, len);
}

TEST_F(Dma, SubListsYieldTheirRangeOfTheParent)
{
    dma_memory* five = dma_memory_alloc(board_, 5, DMA_DIR_FROM_DEVICE);
    dma_memory* four = dma_memory_alloc(board_, 4, DMA_DIR_FROM_DEVICE);
    ASSERT_TRUE(five && four);
    // Entries 2, 3 and 4 of five. The same range on four would end at 5, past its 4 entries, and
    // is refused below.
    dma_list* s = dma_subbuf(five->list, 2, 3);
    ASSERT_TRUE(s);
    EXPECT_EQ(3u, s->count);
    // The second pass shows that a reset returns the sub-list to its own first entry and not to
    // the parent's.
    for (int pass = 0; pass < 2; pass++) {
        auto got = chunks(s);
        ASSERT_EQ(3u, got.size()) << "pass " << pass;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(five->bus[2 + i], got[i].bus);
    }
    dma_chunk c;
    EXPECT_EQ(0, dma_list_next(s, &c)) << "then the end";
    // The sub-list goes before the parent whose entries it yields.
    dma_list_free(s);
    EXPECT_FALSE(dma_subbuf(four->list, 2, 3));
    EXPECT_FALSE(dma_subbuf(nullptr, 0, 1));
    // In 32 bits the sum is 1, which would pass a check of the end against 5.
    EXPECT_FALSE(dma_subbuf(five->list, 0xFFFFFFFFu, 2)) << "first + count wraps";
    dma_memory_free(five);
    dma_memory_free(four);
}

TEST_F(Dma, DmaMemoryKeepsEachPagesBusAddressAndSyncsForTheCpu)
{
    ksim_dma_set_bounce(1);
    dma_memory* one = dma_memory_alloc(board_, 1, DMA_DIR_FROM_DEVICE);
    ASSERT_TRUE(one);
    uint32_t length = 0;
    // Starts as 0, the opposite of the expected answer, so the call has to set it.
    int contiguous = 0;
    EXPECT_EQ(addr(one->buffer), dma_buffer_kaddr(one->list, &length, &contiguous));
    EXPECT_EQ(kPage, length);
    EXPECT_EQ(1, contiguous);
    EXPECT_TRUE(ksim_page_reserved(one->buffer));

    std::memset(one->buffer, 0, 64);
    ASSERT_EQ(0, ksim_dma_write(f_, one->bus[0] + 16, "status", 6));
    EXPECT_EQ(0, static_cast<char*>(one->buffer)[16]) << "stale until synced";
    dma_memory_sync_for_cpu(one);
    EXPECT_EQ(0, std::memcmp("status", static_cast<char*>(one->buffer) + 16, 6));
    dma_memory_free(one);

    dma_memory* out = dma_memory_alloc(board_, 2, DMA_DIR_TO_DEVICE);
    ASSERT_TRUE(out);
    // Written to the second page and read back through bus[1], which ties each entry of bus to its
    // own page.
    std::memcpy(static_cast<char*>(out->buffer) + kPage, "packet", 6);
    dma_memory_sync_for_device(out);
    char back[6];
    ASSERT_EQ(0, ksim_dma_read(f_, out->bus[1], back, 6));
    EXPECT_EQ(0, std::memcmp("packet", back, 6));
    dma_memory_free(out);

    EXPECT_FALSE(dma_memory_alloc(board_, 0, DMA_DIR_FROM_DEVICE));
    for (long n = 1; n < 20; n++) {
        ksim_fault_arm(KSIM_FAULT_ALLOC | KSIM_FAULT_MAP, n);
        dma_memory* m = dma_memory_alloc(board_, 3, DMA_DIR_BOTH);
        bool hit = ksim_fault_hit(nullptr, nullptr, 0);
        ksim_fault_disarm();
        // A round that hit a fault may return null or memory; success is demanded just of the
        // round without one.
        if (!hit) {
            EXPECT_TRUE(m) << "step " << n;
        }
        // Also reached with null after a failed allocation, so the free has to accept null.
        dma_memory_free(m);
        EXPECT_EQ("", leaks()) << "step " << n;
        if (!hit)
            break;
    }
}

TEST_F(Dma, MemoryReferencesCopyAndMapByTheirKind)
{
    char* user = userPages(2);
    // Leaves one mapped page followed by a hole, so the two bytes copied to offset 4095 below
    // cannot both fit.
    munmap(user + kPage, kPage);
    std::strcpy(user, "from user");
    char kbuf[16] = {};
    mem_ptr u = mem_ptr_user(user);
    // Ten bytes take the terminating zero along, which the string comparison needs.
    EXPECT_EQ(0, mem_copyin(u, kbuf, 10));
    EXPECT_STREQ("from user", kbuf);
    EXPECT_EQ(0, mem_copyout("XY", mem_offset(u, 5), 2));
    EXPECT_STREQ("from XYer", user);
    EXPECT_EQ(-14, mem_copyout("XY", mem_offset(u, kPage - 1), 2)) << "past the mapping";

    char* kmem = static_cast<char*>(os_mem_alloc_dma(kPage));
    mem_ptr k = mem_ptr_kernel(kmem);
    EXPECT_EQ(0, mem_copyout("kernel", k, 7));
    EXPECT_STREQ("kernel", kmem);
    EXPECT_EQ(addr(kmem) + 3, mem_offset(k, 3).address);
    dma_list* kl = mem_dma(board_, k, 100, DMA_DIR_TO_DEVICE);
    ASSERT_TRUE(kl);
    // The proc table tells the kinds apart: the same mem_dma call makes a kernel list or a user
    // list according to the reference.
    EXPECT_EQ(&kdma_proc, kl->proc);
    dma_list_free(kl);
    dma_list* ul = mem_dma(board_, u, 100, DMA_DIR_FROM_DEVICE);
    ASSERT_TRUE(ul);
    EXPECT_EQ(&udma_proc, ul->proc);
    dma_list_free(ul);

    // The address is a real buffer, so the refusals come from the missing kind alone. An offset
    // leaves such a reference unchanged.
    mem_ptr none = { addr(kbuf), nullptr };
    EXPECT_EQ(-14, mem_copyin(none, kbuf, 1));
    EXPECT_EQ(-14, mem_copyout(kbuf, none, 1));
    EXPECT_EQ(addr(kbuf), mem_offset(none, 5).address);
    EXPECT_FALSE(mem_dma(board_, none, 1, DMA_DIR_FROM_DEVICE));
    os_mem_free_dma(kmem, kPage);
}

} // namespace
