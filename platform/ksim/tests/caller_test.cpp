// Tasks acting for a thread of another process: its identity, its memory
// behind user copies, and shadow pages for its pinned pages.
#include "kshim.h"
#include "ksim_gtest.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Checks what a simulated kernel task sees while it acts for a forked child process: its ids and
// capabilities, its user memory and its pinned pages. The fixture maps the pages before the fork,
// so one address is valid in both processes yet can hold different bytes, which shows whose memory
// a call reached. Each test enters the child's identity with ksim_task_act_for. Teardown leaves
// that identity again, ends the child and then requires that no shadow page or counted resource is
// left.
const long kPage = 4096;
const int kCapNetAdmin = 12, kCapSysAdmin = 21;
const int kToDevice = 1, kFromDevice = 2;

unsigned long addr(const void* p)
{
    return reinterpret_cast<unsigned long>(p);
}

// The caller: a child process. Pages mapped shared before the fork let the
// test see and change the caller's memory directly; the private page holds
// what only the child wrote; of the two-page hole the child unmapped the
// second page; at the address of a page of this process's kernel region
// the child has a page of its own.
class Caller : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        shared_ = map(3, PROT_READ | PROT_WRITE, MAP_SHARED);
        private_ = map(1, PROT_READ | PROT_WRITE, MAP_PRIVATE);
        readonly_ = map(1, PROT_READ, MAP_PRIVATE);
        hole_ = map(2, PROT_READ | PROT_WRITE, MAP_PRIVATE);
        memset(shared_, 's', 3 * kPage);
        // Taken before the fork so that the child knows the address at which to put a page of its
        // own.
        kernelPage_ = ks_get_free_pages(0, 0);
        ASSERT_NE(0ul, kernelPage_);
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        child_ = fork();
        ASSERT_GE(child_, 0);
        // The child changes only its own view of memory, reports through the pipe and then sleeps
        // until it is killed. It must not return from here, or it would run the test body a second
        // time.
        if (child_ == 0) {
            memset(private_, 'c', kPage);
            munmap(hole_ + kPage, kPage);
            // MAP_FIXED replaces whatever the child inherited at this address, so the same number
            // names a kernel page here and a user page there.
            void* own = mmap(reinterpret_cast<void*>(kernelPage_), kPage, PROT_READ | PROT_WRITE,
                             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (own != MAP_FAILED)
                memset(own, 'u', kPage);
            char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        // With the parent's write end closed, a child that dies early gives an end of file, and
        // the read below fails instead of blocking for good.
        close(ready[1]);
        char c;
        ASSERT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        // The test of the ids reads the first six values back in this order; the last is a bit
        // mask, here 1 << 21 alone, so the caller holds one capability.
        caller_ = { child_, child_, 1000, 1001, 100, 101, 1ULL << kCapSysAdmin };
    }

    // The order counts: the task leaves the caller before the cleanup, and leaks() compares only
    // after kernelPage_ is freed, because the base SetUp took its counts before that page was
    // allocated.
    void TearDown() override
    {
        ksim_task_act_for(nullptr);
        endChild();
        munmap(shared_, 3 * kPage);
        munmap(private_, kPage);
        munmap(readonly_, kPage);
        munmap(hole_, 2 * kPage);
        ks_free_pages(kernelPage_, 0);
        EXPECT_EQ(0, ksim_shadow_pages());
        EXPECT_EQ("", leaks());
        KsimTest::TearDown();
    }

    // Waits for the killed child, so the process is gone on return. Resetting child_ lets a test
    // end the child early and TearDown call this again without effect.
    void endChild()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

    static char* map(int pages, int prot, int flags)
    {
        void* p = mmap(nullptr, pages * kPage, prot, flags | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(MAP_FAILED, p);
        return static_cast<char*>(p);
    }

    // Reads through the host's process_vm_readv and not through ksim, which makes it an
    // independent check of what a kernel copy did. The child must still be running.
    std::string childBytes(const char* at, size_t n)
    {
        std::string out(n, '\0');
        iovec local = { &out[0], n }, remote = { const_cast<char*>(at), n };
        EXPECT_EQ(ssize_t(n), process_vm_readv(child_, &local, 1, &remote, 1, 0));
        return out;
    }

    // A bus-mastering PCI function for DMA into pinned pages.
    void plugDevice()
    {
        static const ksim_pci_ops ops = { [](void*, int, uint64_t, int) -> uint64_t { return 0; },
                                          [](void*, int, uint64_t, int, uint64_t) {} };
        ksim_pci_desc d{};
        d.vendor = d.subvendor = 0x1234;
        d.device = 0x9010;
        d.subdevice = 1;
        d.pcie = 1;
        d.bars[0].size = 4096;
        d.ops = &ops;
        fn_ = ksim_pci_add(&d);
        pdev_ = ksim_pci_dev(fn_);
        ASSERT_EQ(0, ks_pci_enable(pdev_));
        ks_pci_set_master(pdev_);
    }

    void unplugDevice()
    {
        ks_pci_disable(pdev_);
        ksim_pci_destroy(fn_);
        fn_ = nullptr;
    }

    ksim_pci_function* fn_ = nullptr;
    void* pdev_ = nullptr;
    pid_t child_ = -1;
    unsigned long kernelPage_ = 0;
    char *shared_ = nullptr, *private_ = nullptr, *readonly_ = nullptr, *hole_ = nullptr;
    ksim_caller caller_{};
};

TEST_F(Caller, TheTaskTakesTheCallersIdsCredentialsAndCapabilities)
{
    ksim_task_act_for(&caller_);
    int ids[6];
    ks_current_ids(ids);
    EXPECT_EQ(child_, ids[0]);
    EXPECT_EQ(child_, ids[1]);
    EXPECT_EQ(1000, ids[2]);
    EXPECT_EQ(1001, ids[3]);
    EXPECT_EQ(100, ids[4]);
    EXPECT_EQ(101, ids[5]);
    EXPECT_TRUE(ks_capable(kCapSysAdmin));
    EXPECT_FALSE(ks_capable(kCapNetAdmin));
    EXPECT_EQ(child_, ksim_task_id());

    // A signal sent by the caller's thread id reaches this task.
    ASSERT_EQ(0, ksim_task_signal(child_));
    EXPECT_EQ(-512, ks_wait_interruptible());
    ksim_task_clear_signal();

    ksim_task_act_for(nullptr);
    ks_current_ids(ids);
    EXPECT_EQ(getpid(), ids[1]);
    EXPECT_EQ(0, ids[2]);
    EXPECT_TRUE(ks_capable(kCapNetAdmin));
}

TEST_F(Caller, UserCopiesReachTheCallersMemoryUntilItEnds)
{
    ksim_task_act_for(&caller_);
    char buf[16] = {};
    // The copy functions return the number of bytes not copied: 0 is complete success, and the 6
    // further down means that nothing of "kernel" was written.
    EXPECT_EQ(0u, ks_copy_from_user(buf, addr(private_), sizeof buf));
    EXPECT_EQ(std::string(16, 'c'), std::string(buf, 16)) << "the child's bytes, not this process's";
    EXPECT_EQ(0u, ks_copy_to_user(addr(private_) + 8, "kernel", 6));
    EXPECT_EQ("cccccccckernelcc", childBytes(private_, 16));
    EXPECT_EQ(0, private_[8]) << "this process's page is untouched";
    EXPECT_EQ(6u, ks_copy_to_user(addr(readonly_), "kernel", 6)) << "read-only in the caller";
    EXPECT_EQ(0u, ks_copy_from_user(buf, kernelPage_, sizeof buf));
    EXPECT_EQ(std::string(16, 'u'), std::string(buf, 16)) << "a user address of the caller's, wherever ours are";

    // User copies now go to this process's memory, where the anonymous page was never written and
    // still reads as zeros, until the switch is set back to 0.
    ksim_task_own_memory(1);
    EXPECT_EQ(0u, ks_copy_from_user(buf, addr(private_), sizeof buf));
    EXPECT_EQ(std::string(16, '\0'), std::string(buf, 16)) << "this process's own page";
    ksim_task_own_memory(0);

    endChild();
    EXPECT_EQ(16u, ks_copy_from_user(buf, addr(private_), sizeof buf)) << "an ended caller has no memory";
    EXPECT_EQ(6u, ks_copy_to_user(addr(private_), "kernel", 6));
}

TEST_F(Caller, PinnedPagesAreShadowsWrittenBackWhereTheyChanged)
{
    ksim_task_act_for(&caller_);
    void* pages[2] = {};
    ASSERT_EQ(2, ks_gup(addr(shared_), 2, 1, 1, pages));
    EXPECT_EQ(2, ksim_shadow_pages());
    char* k = static_cast<char*>(ks_kmap(pages[0]));
    ASSERT_NE(shared_, k);
    EXPECT_TRUE(ksim_kernel_address(k)) << "a kernel page stands for the caller's";
    EXPECT_EQ(std::string(kPage, 's'), std::string(k, kPage)) << "filled when pinned";
    EXPECT_EQ(1, ksim_page_pins(k));

    // The kernel and the process write different bytes of the same page.
    memcpy(k, "KKKK", 4);
    shared_[100] = 'P';
    shared_[kPage + 5] = 'Q';
    EXPECT_EQ('s', k[100]);
    // Marking the page dirty writes back at once. Byte 100 is still 's' in the shadow, as when it
    // was filled, so it counts as unchanged and the process's 'P' survives.
    ks_set_page_dirty(pages[0]);
    EXPECT_EQ("KKKK", std::string(shared_, 4));
    EXPECT_EQ('P', shared_[100]) << "only changed bytes are written back";

    k[200] = 'L';
    EXPECT_EQ('s', shared_[200]);
    ks_put_page(pages[0]);
    EXPECT_EQ('L', shared_[200]) << "the last put writes back too";
    EXPECT_EQ('P', shared_[100]);
    ks_put_page(pages[1]);
    EXPECT_EQ('Q', shared_[kPage + 5]) << "an unchanged shadow writes nothing";
    EXPECT_EQ(0, ksim_shadow_pages());
}

// What a device wrote into a pin lands whole at the first write-back, also
// where it wrote what the page held; the process's own writes to the bytes
// it did not write survive, also between runs of a page far apart and
// where a page had more runs than are kept apart.
TEST_F(Caller, ADevicesWritesLandWholeAndTheProcesssBytesAroundThem)
{
    plugDevice();
    ksim_task_act_for(&caller_);
    void* pages[2] = {};
    ASSERT_EQ(2, ks_gup(addr(shared_), 2, 1, 1, pages));
    shared_[10] = 'P';
    shared_[200] = 'P';
    shared_[kPage + 100] = 'P';
    uint64_t bus0 = ks_dma_map_page(pdev_, pages[0], 0, kPage, kFromDevice);
    uint64_t bus1 = ks_dma_map_page(pdev_, pages[1], 0, kPage, kFromDevice);
    EXPECT_EQ(0, ksim_dma_write(fn_, bus0 + 100, "DDDD", 4));
    // Comparing the shadow with its fill would miss this byte, since 's' replaces 's'; to land
    // over the process's 'P' it has to be remembered as written by the device.
    EXPECT_EQ(0, ksim_dma_write(fn_, bus0 + 200, "s", 1)) << "what the page held";
    EXPECT_EQ(0, ksim_dma_write(fn_, bus0 + 104, "EE", 2)) << "joins the first run";
    const struct {
        long at;
        const char* bytes;
    } runs[] = { { 0, "AA" }, { 500, "BB" }, { 1000, "CC" }, { 1500, "DD" }, { 2000, "EE" }, { kPage - 2, "FF" } };
    for (const auto& r : runs)
        EXPECT_EQ(0, ksim_dma_write(fn_, bus1 + r.at, r.bytes, 2));
    shared_[kPage + 1200] = 'Q'; // between runs after the page had more than it keeps apart
    ks_dma_unmap(pdev_, bus0, kPage, kFromDevice);
    ks_dma_unmap(pdev_, bus1, kPage, kFromDevice);
    ks_set_page_dirty(pages[0]);
    EXPECT_EQ("DDDDEE", std::string(shared_ + 100, 6));
    EXPECT_EQ('s', shared_[200]) << "the device's byte, though the page held it";
    EXPECT_EQ('P', shared_[10]) << "the process's own write";
    // pages[1] has been neither marked dirty nor put, so its runs must have reached the process by
    // the time the mapping was undone.
    for (const auto& r : runs)
        EXPECT_EQ(r.bytes, std::string(shared_ + kPage + r.at, 2)) << r.at;
    EXPECT_EQ('P', shared_[kPage + 100]);
    EXPECT_EQ(std::string(kPage, 's'), childBytes(shared_ + 2 * kPage, kPage)) << "a page not pinned";
    ks_put_page(pages[0]);
    ks_put_page(pages[1]);
    EXPECT_EQ('P', shared_[10]);
    EXPECT_EQ(0, ksim_shadow_pages());
    unplugDevice();
}

// A pinned page holds the process's bytes from when it is first read, by
// the CPU through kmap or by a device, not from the pin; the CPU's writes
// through kmap go back.
TEST_F(Caller, APinnedPageIsReadFromTheProcessWhenFirstRead)
{
    plugDevice();
    ksim_task_act_for(&caller_);
    void* pages[2] = {};
    ASSERT_EQ(2, ks_gup(addr(shared_), 2, 1, 1, pages));
    // The pin alone copies nothing: these writes come after it and must still be seen by the first
    // read of each page.
    shared_[5] = 'N';
    shared_[kPage + 7] = 'R';
    char* k = static_cast<char*>(ks_kmap(pages[0]));
    EXPECT_EQ('N', k[5]) << "written after the pin, before the first read";
    shared_[6] = 'M';
    EXPECT_EQ('s', k[6]) << "filled once";
    // The device's read is the first access to the second page and so fills its shadow; byte 7 is
    // the 'R', which gives seven 's' before it.
    uint64_t bus = ks_dma_map_page(pdev_, pages[1], 0, kPage, kToDevice);
    char got[8] = {};
    EXPECT_EQ(0, ksim_dma_read(fn_, bus, got, 8));
    EXPECT_EQ("sssssssR", std::string(got, 8));
    ks_dma_unmap(pdev_, bus, kPage, kToDevice);
    // In the shadow byte 300 differs from the fill and goes back, while byte 6 still holds the
    // filled 's' and leaves the process's 'M' alone.
    k[300] = 'K';
    ks_put_page(pages[0]);
    ks_put_page(pages[1]);
    EXPECT_EQ('K', shared_[300]);
    EXPECT_EQ('M', shared_[6]);
    EXPECT_EQ(std::string(kPage - 8, 's'), std::string(shared_ + kPage + 8, kPage - 8)) << "read, not written";
    unplugDevice();
}

TEST_F(Caller, OnePagePinnedTwiceHasOneShadow)
{
    ksim_task_act_for(&caller_);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, ks_gup(addr(shared_ + kPage), 1, 1, 1, &a));
    static_cast<char*>(ks_kmap(a))[0] = 'K';
    // The first pin is still held, so this one finds the existing shadow and must not fill it
    // again, which would lose the 'K'.
    ASSERT_EQ(1, ks_gup(addr(shared_ + kPage), 1, 1, 1, &b));
    EXPECT_EQ(a, b);
    EXPECT_EQ('K', static_cast<char*>(ks_kmap(b))[0]) << "the second pin sees the first's writes";
    EXPECT_EQ(2, ksim_page_pins(ks_kmap(a)));
    ksim_counts mid;
    ksim_counts_get(&mid);
    EXPECT_EQ(before_.pinned_pages + 2, mid.pinned_pages);
    ks_put_page(a);
    EXPECT_EQ(1, ksim_shadow_pages());
    EXPECT_EQ('s', shared_[kPage]) << "not written back while still pinned";
    ks_put_page(b);
    EXPECT_EQ('K', shared_[kPage]);
}

TEST_F(Caller, PinsStopWhereTheCallersMappingDoes)
{
    ksim_task_act_for(&caller_);
    void* pages[2] = {};
    EXPECT_EQ(-14, ks_gup(addr(readonly_), 1, 1, 1, pages)) << "read-only pages are not pinned for writing";
    ASSERT_EQ(1, ks_gup(addr(readonly_), 1, 0, 1, pages));
    ks_put_page(pages[0]);
    // A short count, not an error: one of the two pages could be pinned, so only pages[0] has to
    // be put. Starting in the hole itself, as below, gives the error.
    ASSERT_EQ(1, ks_gup(addr(hole_), 2, 1, 1, pages)) << "the child unmapped the second page";
    ks_put_page(pages[0]);
    EXPECT_EQ(-14, ks_gup(addr(hole_ + kPage), 1, 1, 1, pages));
}

TEST_F(Caller, APinOutlivingTheCallerIsDroppedWithoutWritingBack)
{
    ksim_task_act_for(&caller_);
    void* page = nullptr;
    ASSERT_EQ(1, ks_gup(addr(shared_), 1, 1, 1, &page));
    static_cast<char*>(ks_kmap(page))[0] = 'K';
    // The parent still maps the same shared page, so a write-back made despite the child's end
    // would show up as 'K' below.
    endChild();
    ks_set_page_dirty(page);
    ks_put_page(page);
    EXPECT_EQ('s', shared_[0]) << "the caller's process is gone";
    void* again = nullptr;
    EXPECT_EQ(-14, ks_gup(addr(shared_), 1, 1, 1, &again));
}

} // namespace
