// A board over the Gen2 FPGA model (the bench of sim/gen2bench.c): the
// family's hardware table and engine words, the model's inputs wired to the
// same ready and interrupt bits, and the checks every test ends with.
#ifndef MERLIN_GEN2_FIXTURE_H
#define MERLIN_GEN2_FIXTURE_H

#include "ksim_gtest.h"
#include "shim.h"
#include "gen2bench.h"
#include "gen2fpga.h"
#include "videoin.h"

#include <merlin/gen2.h>
#include <merlin/log.h>
#include <merlin/os.h>

#include <sys/mman.h>

#include <string>
#include <utility>
#include <vector>

struct Gen2Family {
    const gen2_hw* hw;
    const gen2_engine_table* engines;
    uint16_t device;
};

inline const Gen2Family kHarrier2 = { &harrier2_hw, &gen2_harrier2_engines, 0x3D00 };
inline const Gen2Family kLanner = { &lanner_hw, &gen2_lanner_engines, 0x3E00 };
inline const Gen2Family kKite = { &kite_hw, &gen2_kite_engines, 0x3F00 };

class Gen2Test : public KsimTest {
protected:
    // Called by SetUp with the family the test's class names.
    virtual const Gen2Family& family() const { return kLanner; }
    virtual bool scaler4k() const { return false; }

    void SetUp() override
    {
        KsimTest::SetUp();
        saved_level_ = kslcom_log_level;
        kslcom_log_level = 3;
        ksim_clock_set_rate(20); // resets and settles of tens of ms, bit clocks of 1 us
        const Gen2Family& fam = family();
        gen2fpga_options o{};
        o.device = fam.device;
        o.irq = 21;
        o.version = 0x02549490;
        if (fam.hw->default_bus == &gen2_i2c_bus_main) {
            o.buses[0] = { gen2_i2c_bus_main.sda, gen2_i2c_bus_main.scl };
            o.bus_count = 1;
        }
        for (uint32_t i = 0; i < fam.engines->video_count; i++)
            o.inputs[o.input_count++] = { fam.engines->video[i].ready, fam.engines->video[i].irq };
        for (uint32_t i = 0; i < fam.engines->audio_count; i++)
            o.inputs[o.input_count++] = { fam.engines->audio[i].ready, fam.engines->audio[i].irq };
        fpga_ = gen2fpga_create(&o);
        pdev_ = ksim_pci_dev(gen2fpga_function(fpga_));
        ASSERT_EQ(0, mt_pci_enable(pdev_));
        ksim_counts_get(&before_);
        board_ = gen2bench_create(pdev_, fam.hw, fam.engines, scaler4k());
        ASSERT_NE(nullptr, board_);
        ext_ = gen2_ext_of(board_);
    }

    void TearDown() override
    {
        ksim_dma_set_bounce(0);
        gen2bench_free(board_);
        EXPECT_EQ("", leaks()) << "left behind";
        mt_pci_disable(pdev_);
        gen2fpga_destroy(fpga_);
        for (auto& m : maps_)
            munmap(m.first, m.second);
        ksim_clock_set_rate(1);
        kslcom_log_level = saved_level_;
        KsimTest::TearDown();
    }

    // Whole pages of this process's memory, not from the heap.
    char* userPages(int n)
    {
        size_t len = size_t(n) * 4096;
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        maps_.push_back({ p, len });
        return static_cast<char*>(p);
    }

    ksim_i2c_bus* bus(unsigned i) { return gen2fpga_i2c(fpga_, i); }

    gen2fpga* fpga_ = nullptr;
    void* pdev_ = nullptr;
    board* board_ = nullptr;
    gen2_ext* ext_ = nullptr;
    std::vector<std::pair<void*, size_t>> maps_;
    int saved_level_ = 2;
};

// Runs fn under the board's hardware-access lock, as the grab paths do.
template <class F> auto underIoLock(board* b, F fn)
{
    os_board_lock(b);
    auto r = fn();
    os_board_unlock(b);
    return r;
}

#endif
