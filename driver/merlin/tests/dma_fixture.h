// A board record over a simulated PCI function that may master DMA, outside
// any probe, for the module's DMA, FPGA and board io paths.
#ifndef MERLIN_DMA_FIXTURE_H
#define MERLIN_DMA_FIXTURE_H

#include "ksim_gtest.h"
#include "shim.h"

#include <merlin/log.h>

#include <sys/mman.h>

#include <cstdint>

// Sets up a simulated PCI function with one 4 KB BAR, enables it as a bus master and puts a fake
// board record over it. Derived tests pass board_ to the module and use f_ to act as the device.
// TearDown looks for leaks before it frees the board, then disables and destroys the function.
class DmaBoardTest : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        ksim_pci_desc d{};
        d.vendor = 0x1234;
        d.device = 0x7001;
        d.irq = 20;
        d.bars[0].size = 4096;
        d.ops = &kNoOps;
        f_ = ksim_pci_add(&d);
        pdev_ = ksim_pci_dev(f_);
        ASSERT_EQ(0, mt_pci_enable(pdev_));
        mt_pci_set_master(pdev_, 1);
        board_ = mt_fake_board(pdev_);
        saved_level_ = kslcom_log_level;
        kslcom_log_level = 3;
        // Taken last, so what the setup itself allocated is already in the counts.
        ksim_counts_get(&before_);
    }
    void TearDown() override
    {
        // Bounce mode is a ksim-wide switch that tests turn on and leave on.
        ksim_dma_set_bounce(0);
        kslcom_log_level = saved_level_;
        EXPECT_EQ("", leaks());
        mt_fake_board_free(board_);
        mt_pci_disable(pdev_);
        ksim_pci_destroy(f_);
        // munmap accepts a range with holes, so a page already unmapped by a test does not matter.
        for (auto& m : maps_)
            munmap(m.first, m.second);
        KsimTest::TearDown();
    }
    // Whole pages of this process's memory, not from the heap.
    char* userPages(int n, int prot = PROT_READ | PROT_WRITE)
    {
        size_t len = size_t(n) * 4096;
        void* p = mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        maps_.push_back({ p, len });
        return static_cast<char*>(p);
    }

    static uint64_t noRead(void*, int, uint64_t, int) { return 0; }
    static void noWrite(void*, int, uint64_t, int, uint64_t) {}
    static constexpr ksim_pci_ops kNoOps = { noRead, noWrite };

    ksim_pci_function* f_ = nullptr;
    void* pdev_ = nullptr;
    board* board_ = nullptr;
    std::vector<std::pair<void*, size_t>> maps_;
    int saved_level_ = 2;
};

#endif
