// The Gen2 DMA engine against the FPGA model: scatter-gather transfers into
// pinned user pages completed by the card's interrupt, also in bounce mode;
// descriptor tables across pages and their reuse; the frame double
// buffering; every error path of a transfer, the engine stopped before the
// pages go; data waiters woken by interrupt, timing out, re-armed and
// detached; the audio page rings; the image format; the engine words.
#include "gen2_fixture.h"

#include <merlin/board.h>
#include <merlin/dma.h>
#include <merlin/gen2.h>

#include <atomic>
#include <thread>

namespace {

// The enable word with no input armed. Arming a waiter adds its input's own bit on top (0x0800 for
// hdmi-a, 0x1000 for hdmi-b), so comparing the register with this value shows that no such bit is
// left.
constexpr uint32_t kEnableAll = GEN2_IRQ_ACTIVE | GEN2_IRQ_DMA;

// Shared ground of the transfer, waiter, ring and format tests. ctx_ is the board's own DMA
// context, so what a test does to it directly also affects the grabs made through board_. Every
// test derived from it ends with the tear-down's check for stray memory accesses.
class Gen2Dma : public Gen2Test {
protected:
    void SetUp() override
    {
        Gen2Test::SetUp();
        ctx_ = ext_->dma;
        hdmi_a_ = gen2bench_video(board_, gen2_video_engine(&gen2_lanner_engines, "hdmi-a"));
        ASSERT_NE(nullptr, hdmi_a_);
        gen2_fpga_irq_enable_update(ctx_, kEnableAll, 0); // as the hardware init leaves it
        // The fault counter is not reset here, so the tear-down compares with this starting value
        // and judges only the faults of this test.
        dma_faults_ = ksim_dma_faults();
    }
    // The model's counters are read before the base fixture's tear-down runs.
    void TearDown() override
    {
        EXPECT_EQ(dma_faults_, ksim_dma_faults()) << "the device reached memory it had no mapping for";
        gen2fpga_dma_stats s;
        gen2fpga_get_dma_stats(fpga_, &s);
        EXPECT_EQ(0, s.late_writes);
        Gen2Test::TearDown();
    }
    // Describes the buffer as user memory that the device writes. The caller frees the list with
    // dma_list_free, and only once the engine no longer runs on it.
    dma_list* userList(char* buf, uint32_t size) { return mem_dma(board_, mem_ptr_user(buf), size, DMA_DIR_FROM_DEVICE); }
    // Returns the bytes moved, 0 when there was nothing to transfer, or a negative errno. It
    // neither sets the source address nor frees the list; grabInto does both.
    int doGrab(dma_list* list, int timeout_ms = 1000)
    {
        return underIoLock(board_, [&] { return gen2_do_grab(board_, list, timeout_ms); });
    }
    // A transfer from an FPGA address into a user buffer, its list freed.
    int grabInto(char* buf, uint32_t size, uint32_t source, int timeout_ms = 1000)
    {
        // The source address is set under one hold of the lock and the transfer runs under
        // another. The lambda returns 0 only because underIoLock passes on an int.
        underIoLock(board_, [&] {
            harrier2_fpga_dma_setup(ctx_, source);
            return 0;
        });
        dma_list* list = userList(buf, size);
        EXPECT_NE(nullptr, list);
        int rc = doGrab(list, timeout_ms);
        dma_list_free(list);
        return rc;
    }
    // The model's memory is computed from the address, so each byte of the buffer is checked
    // against the address it should have come from. The result is the number of wrong bytes.
    static uint32_t mismatches(const char* buf, uint32_t size, uint32_t source)
    {
        uint32_t bad = 0;
        for (uint32_t k = 0; k < size; k++)
            bad += uint8_t(buf[k]) != gen2fpga_memory(source + k);
        return bad;
    }
    gen2fpga_dma_stats stats()
    {
        gen2fpga_dma_stats s;
        gen2fpga_get_dma_stats(fpga_, &s);
        return s;
    }

    fpga_dma_context* ctx_ = nullptr;
    gen2_vgrabber* hdmi_a_ = nullptr;
    long dma_faults_ = 0;
};

// ---- transfers

class Gen2DmaBounce : public Gen2Dma, public ::testing::WithParamInterface<int> {};

TEST_P(Gen2DmaBounce, ScatterGatherIntoPinnedUserPages)
{
    // Set before the buffer is mapped, so the whole transfer runs in the mode of the parameter.
    ksim_dma_set_bounce(GetParam());
    char* pages = userPages(4);
    char* buf = pages + 100; // not page-aligned: four partial and whole pages
    // 13288 bytes from offset 100: 3996 fill the first page, 8192 the next two, and 1100 are left
    // for the fourth. That makes the four descriptors expected below, and leaves room in the last
    // page for the byte checked after the buffer.
    const uint32_t size = 3 * 4096 + 1000;
    ksim_counts before;
    ksim_counts_get(&before);

    ASSERT_EQ(int(size), grabInto(buf, size, 0x04000000));
    EXPECT_EQ(0u, mismatches(buf, size, 0x04000000));
    // The bytes around the buffer are still zero only if the first and last descriptors were cut
    // to the buffer's part of their pages.
    EXPECT_EQ(0, pages[99]) << "nothing before the buffer";
    EXPECT_EQ(0, buf[size]) << "nothing after it";
    gen2fpga_dma_stats s = stats();
    EXPECT_EQ(4, s.descriptors);
    EXPECT_EQ(size, s.bytes);
    EXPECT_EQ(1, s.completions);
    EXPECT_GE(gen2bench_irqs(board_), 1u) << "completed by the interrupt";
    ksim_counts after;
    ksim_counts_get(&after);
    EXPECT_EQ(before.pinned_pages, after.pinned_pages) << "pages pinned only during the transfer";
    // The data pages' mappings are gone again by now; the one left over belongs to the context,
    // which keeps its table for later transfers.
    EXPECT_EQ(before.dma_maps + 1, after.dma_maps) << "the kept descriptor table only";
    EXPECT_EQ(0u, mt_board_status(board_));
    EXPECT_EQ(0, gen2fpga_reg(fpga_, GEN2_FPGA_DMA_BUSY));
}

INSTANTIATE_TEST_SUITE_P(Bounce, Gen2DmaBounce, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "bounced" : "direct"; });

// Two table pages hold 256 descriptors, so 300 single pages need a third. The data is compared
// over the full length, so a wrong link from one table page to the next would show up as
// mismatches.
TEST_F(Gen2Dma, LongListsChainAcrossTablePagesAndTheTableIsKept)
{
    ksim_dma_set_bounce(1);
    const int n = 300; // three table pages of 128 descriptors
    char* buf = userPages(n);
    ASSERT_EQ(n * 4096, grabInto(buf, n * 4096, 0x06000000));
    EXPECT_EQ(0u, mismatches(buf, n * 4096, 0x06000000));
    EXPECT_EQ(n, stats().descriptors);
    EXPECT_EQ(3u, ctx_->table_pages);
    // Kept to show that the second, shorter transfer gets the same table rather than a new one.
    dma_memory* table = ctx_->table;

    ASSERT_EQ(10 * 4096, grabInto(buf, 10 * 4096, 0x07000000));
    EXPECT_EQ(0u, mismatches(buf, 10 * 4096, 0x07000000));
    EXPECT_EQ(table, ctx_->table) << "a shorter list reuses the table";
    EXPECT_EQ(3u, ctx_->table_pages);
}

TEST_F(Gen2Dma, FramesAlternateBetweenTheTwoBuffersFromAAfterASetUp)
{
    char* buf = userPages(2);
    // Goes through gen2_grab_image, which chooses the frame buffer itself, unlike grabInto, where
    // the test names the source address.
    auto grabImage = [&] {
        dma_list* list = userList(buf, 8192);
        int rc = underIoLock(board_, [&] { return gen2_grab_image(hdmi_a_, list); });
        dma_list_free(list);
        return rc;
    };
    // A set restart makes the next read set the input up and begin with buffer A. The read clears
    // it again, as the check at the end shows.
    hdmi_a_->restart = 1;
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(8192, grabImage()) << i;
    hdmi_a_->restart = 1;
    ASSERT_EQ(8192, grabImage());
    EXPECT_EQ(0u, mismatches(buf, 8192, 0x04000000));
    uint32_t sources[8];
    // The model lists the source address of each transfer in order. The array has room for eight,
    // so a transfer beyond the five reads would change the count.
    ASSERT_EQ(5u, gen2fpga_dma_sources(fpga_, sources, 8));
    const uint32_t a = 0x04000000, b = 0x05000000;
    const uint32_t expected[] = { a, b, a, b, a };
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(expected[i], sources[i]) << i;
    EXPECT_EQ(0u, hdmi_a_->restart);
    EXPECT_GT(hdmi_a_->base.fpga_format_time, 0);
}

// ---- the ways a transfer ends

TEST_F(Gen2Dma, EveryFailureEndsWithItsErrorAndTheEngineStopped)
{
    char* buf = userPages(4);
    const uint32_t size = 4 * 4096;
    // Each case changes the model or the board just before a transfer of four pages. A null log
    // means that the kernel log is not checked.
    struct {
        const char* what;
        void (*arrange)(gen2fpga* f, board* b);
        int timeout_ms;
        int rc;
        const char* log;
    } cases[] = {
        { "engine error half-way", [](gen2fpga* f, board*) { gen2fpga_dma_fail_after(f, 5000); }, 1000, -EIO, nullptr },
        { "engine never finishes", [](gen2fpga* f, board*) { gen2fpga_dma_hang(f, 1); }, 20, -EIO, nullptr },
        { "finished without its interrupt",
          [](gen2fpga* f, board* b) { gen2_fpga_irq_enable_update(gen2_ext_of(b)->dma, 0, 0xFFFFFFFF); }, 20,
          -ENXIO, nullptr },
        { "board gone while the engine runs",
          [](gen2fpga* f, board* b) {
              // Five seconds of engine time against a 20 ms wait: the engine is certainly still
              // running when the wait ends, so the driver has to stop it itself.
              gen2fpga_set_dma_time(f, 5000000000);
              mt_board_set_status(b, BOARD_STATUS_UNUSABLE);
          },
          20, -ENODEV, "Error while waiting for DMA: -19" },
    };
    for (auto& c : cases) {
        // The next three calls undo what the case before arranged, so the cases do not depend on
        // their order: no failure point, no hang, and the normal transfer time.
        gen2fpga_dma_fail_after(fpga_, -1);
        gen2fpga_dma_hang(fpga_, 0);
        gen2fpga_set_dma_time(fpga_, 1000000);
        // a completion the disabled interrupt left latched would abort the
        // next transfer at once
        os_pci_writel(ext_->bar0, GEN2_IRQ_ACK, GEN2_IRQ_ACK_ALL);
        // Enabled only after the acknowledge above; the other way round, the latched completion
        // could still raise its interrupt.
        gen2_fpga_irq_enable_update(ctx_, kEnableAll, 0);
        mt_board_set_status(board_, 0);
        // Comes after all the resets, which would otherwise undo the fault being arranged.
        c.arrange(fpga_, board_);
        ksim_printk_clear();
        memset(buf, 0, size);
        EXPECT_EQ(c.rc, grabInto(buf, size, 0x04000000, c.timeout_ms)) << c.what;
        EXPECT_FALSE(gen2fpga_dma_running(fpga_)) << c.what << ": stopped before the pages were released";
        // A pointer left here would refer to a grab whose list grabInto has already freed.
        EXPECT_EQ(nullptr, ext_->pending_grab) << c.what;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.what;
        }
        // long after the engine's own end: nothing more reaches memory
        ksim_clock_advance(6000000000);
        ksim_events_settle();
        EXPECT_EQ(0, stats().late_writes) << c.what;
    }
    // The last case leaves the board marked unusable; the tear-down should find it in its normal
    // state.
    mt_board_set_status(board_, 0);
}

TEST_F(Gen2Dma, NothingToTransferLeavesTheEngineAlone)
{
    char* buf = userPages(2);
    dma_list* list = userList(buf, 8192);
    // A part of zero bytes is still a list of its own, freed separately and before the list it was
    // taken from.
    dma_list* empty = dma_subbuf(list, 0, 0);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, doGrab(empty));
    dma_list_free(empty);

    // a list that announces more entries than it yields
    struct Short {
        // Must stay the first member: the callbacks get a dma_list pointer and cast it back to
        // Short to reach the real list.
        dma_list base;
        dma_list* real;
    } shortList{ { list->proc, 0 }, list };
    // Only the reset and next entries are filled, and both pass on to the real list. shortList
    // lives on the stack and is never given to dma_list_free; the real list is freed on its own.
    static const dma_proc shortProc = {
        nullptr,
        [](dma_list* l) { dma_list_reset(reinterpret_cast<Short*>(l)->real); },
        [](dma_list* l, dma_chunk* c) { return dma_list_next(reinterpret_cast<Short*>(l)->real, c); },
        nullptr, nullptr, nullptr,
    };
    shortList.base.proc = &shortProc;
    shortList.base.count = list->count + 1;
    // Starts at 7 so that the zero expected afterwards must have been written by the call.
    gen2_sg_counts counts{ 7, 7 };
    EXPECT_EQ(0, gen2_fpga_dma_fill_sg_table(ctx_, &shortList.base, &counts));
    EXPECT_EQ(0u, counts.descriptors);
    EXPECT_EQ(0, doGrab(&shortList.base));
    // Without a context there is no table to fill, and the call reports no descriptors.
    EXPECT_EQ(0, gen2_fpga_dma_fill_sg_table(nullptr, list, &counts));
    dma_list_free(list);
    // None of the calls above may have reached the engine, not even with a transfer of length
    // zero.
    EXPECT_EQ(0, stats().starts);
}

TEST_F(Gen2Dma, ABusyEngineIsAbortedBeforeASetUp)
{
    char* buf = userPages(1);
    dma_list* list = userList(buf, 4096);
    gen2fpga_dma_hang(fpga_, 1);
    gen2_sg_counts counts;
    // Filling and starting by hand bypasses gen2_do_grab, so nothing waits for the hung transfer
    // or stops it, and the engine is still busy when the image read comes.
    ASSERT_EQ(1, gen2_fpga_dma_fill_sg_table(ctx_, list, &counts));
    ASSERT_EQ(1, gen2_fpga_dma_start(ctx_));
    ASSERT_TRUE(gen2fpga_dma_running(fpga_));
    // Any value other than -1 will do; it shows that the failed read marks the format as unknown.
    hdmi_a_->base.fpga_format = 9;
    EXPECT_EQ(-EIO, underIoLock(board_, [&] { return gen2_grab_image(hdmi_a_, list); }));
    EXPECT_TRUE(logged("harrier2_fpga_dma_idle: DMA state 2, aborting!"));
    EXPECT_FALSE(gen2fpga_dma_running(fpga_));
    EXPECT_EQ(-1, hdmi_a_->base.fpga_format) << "the next read sets the format up again";
    // The test started the engine itself, so it also stops it, before the list whose pages the
    // descriptors point to is freed.
    gen2_fpga_dma_stop(ctx_);
    dma_list_free(list);
}

// ---- data waiters

TEST_F(Gen2Dma, WaiterForAReadyInputIsSignalledAtOnce)
{
    // 0x04 is hdmi-a's ready bit. It is set before the waiter exists, so no interrupt is needed
    // and a wait with a timeout of 0 succeeds.
    gen2fpga_set_ready(fpga_, 0x04);
    data_waiter* w = gen2_fpga_image_wait(ctx_, hdmi_a_);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0, w->base.ops->wait(&w->base, 0));
    w->base.ops->free(&w->base);
    // Freeing a waiter also takes it off its context's list.
    EXPECT_EQ(nullptr, ctx_->waiters);
    EXPECT_EQ(nullptr, harrier2_fpga_wait_for(ctx_, 0, 0x0800)) << "no ready bit, no waiter";
}

TEST_F(Gen2Dma, WaiterIsWokenByTheInputsInterrupt)
{
    data_waiter* w = gen2_fpga_image_wait(ctx_, hdmi_a_);
    ASSERT_NE(nullptr, w);
    // The input becomes ready 5 ms from now, well inside the 1000 ms wait, so the wait starts
    // unready and the interrupt ends it.
    gen2fpga_ready_in(fpga_, 0x04, 5000000);
    EXPECT_EQ(0, w->base.ops->wait(&w->base, 1000));
    EXPECT_GE(gen2bench_irqs(board_), 1u);
    EXPECT_EQ(0u, gen2fpga_irq_enable(fpga_) & 0x0800) << "disarmed by the handler";
    EXPECT_EQ(kEnableAll, gen2fpga_irq_enable(fpga_));
    w->base.ops->free(&w->base);
}

TEST_F(Gen2Dma, WaiterThatTimesOutDisarmsItsBit)
{
    data_waiter* w = gen2_fpga_image_wait(ctx_, hdmi_a_);
    EXPECT_EQ(-ETIMEDOUT, w->base.ops->wait(&w->base, 20));
    EXPECT_EQ(kEnableAll, gen2fpga_irq_enable(fpga_));
    w->base.ops->free(&w->base);

    // A waiter made with GEN2_NO_IRQ must not touch the enable register when it is made, when it
    // times out or when it is freed, so the write count has to stand still.
    long writes = gen2fpga_irq_enable_writes(fpga_);
    w = harrier2_fpga_wait_for(ctx_, 0x04, GEN2_NO_IRQ);
    EXPECT_EQ(-ETIMEDOUT, w->base.ops->wait(&w->base, 20));
    w->base.ops->free(&w->base);
    EXPECT_EQ(writes, gen2fpga_irq_enable_writes(fpga_)) << "a waiter without an interrupt bit";
}

TEST_F(Gen2Dma, WaitersStillWaitingAreReArmedAfterAnInterrupt)
{
    gen2_vgrabber* hdmi_b = gen2bench_video(board_, gen2_video_engine(&gen2_lanner_engines, "hdmi-b"));
    data_waiter* wa = gen2_fpga_image_wait(ctx_, hdmi_a_);
    data_waiter* wb = gen2_fpga_image_wait(ctx_, hdmi_b);
    // 1 means that B's wait has not returned; the wait itself gives 0 or a negative errno.
    std::atomic<int> rb{ 1 };
    std::thread tb([&] { rb = wb->base.ops->wait(&wb->base, 5000); });
    // B must be armed before A's interrupt comes. Otherwise B might arm itself only afterwards,
    // and the re-arming by the deferred part would go untested.
    ASSERT_TRUE(waitFor([&] { return (gen2fpga_irq_enable(fpga_) & 0x1000) != 0; }));

    gen2fpga_ready_in(fpga_, 0x04, 1000000);
    EXPECT_EQ(0, wa->base.ops->wait(&wa->base, 1000));
    // A is woken before the deferred part arms B again
    EXPECT_TRUE(waitFor([&] { return gen2fpga_irq_enable(fpga_) == (kEnableAll | 0x1000); }))
        << "B armed again, A not: " << std::hex << gen2fpga_irq_enable(fpga_);
    EXPECT_EQ(1, rb.load()) << "B still waits";

    // 0x08 is hdmi-b's ready bit; with B armed again, this ends its wait.
    gen2fpga_set_ready(fpga_, 0x04 | 0x08);
    // The thread uses wb until its wait returns, so it is joined before the result is read and the
    // waiter freed.
    tb.join();
    EXPECT_EQ(0, rb.load());
    wa->base.ops->free(&wa->base);
    wb->base.ops->free(&wb->base);
    EXPECT_EQ(nullptr, ctx_->waiters);
}

TEST_F(Gen2Dma, StoppingWakesReadyWaitersAndADeletedContextLeavesThemAlone)
{
    // With all interrupts off and no interrupt bit of its own, no interrupt can wake this waiter.
    gen2_fpga_irq_enable_update(ctx_, 0, 0xFFFFFFFF);
    data_waiter* w = harrier2_fpga_wait_for(ctx_, 0x04, GEN2_NO_IRQ);
    gen2fpga_set_ready(fpga_, 0x04);
    // Stands in for a running transfer, so that the stop has something to clear.
    ctx_->active = 1;
    gen2_fpga_dma_stop(ctx_);
    EXPECT_EQ(0u, ctx_->active);
    EXPECT_EQ(0, w->base.ops->wait(&w->base, 0));
    w->base.ops->free(&w->base);

    // A second context on the same board, so that deleting it leaves ctx_ intact for the
    // tear-down.
    fpga_dma_context* other = gen2_fpga_context(board_);
    ASSERT_NE(nullptr, other);
    // Two waiters, so that the deletion has to detach more than the first on its list. They
    // outlive their context: with a null owner, a wait just times out, and the free must work
    // without the context.
    data_waiter* a = harrier2_fpga_wait_for(other, 0x08, GEN2_NO_IRQ);
    data_waiter* b = harrier2_fpga_wait_for(other, 0x10, GEN2_NO_IRQ);
    fpga_dma_context_delete(other);
    EXPECT_EQ(nullptr, a->owner);
    EXPECT_EQ(nullptr, b->owner);
    EXPECT_EQ(-ETIMEDOUT, a->base.ops->wait(&a->base, 1));
    a->base.ops->free(&a->base);
    b->base.ops->free(&b->base);
}

// ---- audio rings

class Gen2Audio : public Gen2Dma {
protected:
    // The engine table is chosen by the caller and need not be that of the card's family: kite's
    // counter fields are tested on this fixture's card too.
    gen2_agrabber* audio(const gen2_engine_table& t, const char* name)
    {
        gen2_agrabber* g = gen2bench_audio(board_, gen2_audio_engine(&t, name));
        EXPECT_NE(nullptr, g);
        return g;
    }
    // Offers the driver a list of whole pages and returns the bytes it filled, which may be fewer,
    // or 0 when no page is ready.
    int readAudio(gen2_agrabber* g, char* buf, int pages)
    {
        dma_list* list = userList(buf, uint32_t(pages) * 4096);
        int rc = underIoLock(board_, [&] { return gen2_grab_audio(&g->base, list); });
        dma_list_free(list);
        return rc;
    }
    int ready(gen2_agrabber* g) { return underIoLock(board_, [&] { return gen2_fpga_audio_pages_ready(ctx_, &g->base); }); }
};

TEST_F(Gen2Audio, PagesReadyFollowTheCounterField)
{
    gen2_agrabber* lanner = audio(gen2_lanner_engines, "hdmi-a-audio"); // 0x0F4, bits 0-15
    gen2_agrabber* kite = audio(gen2_kite_engines, "hdmi-b-audio");     // 0x0F8, bits 16-23
    struct {
        gen2_agrabber* g;
        uint32_t reg, value;
        uint16_t consumed;
        int pages;
    } cases[] = {
        { lanner, 0x0F4, 3, 250, 1 }, // the counter wrapped: one page at a time
        { lanner, 0x0F4, 3, 0, 3 },
        { lanner, 0x0F4, 7, 7, 0 },
        { lanner, 0x0F4, 0xFF1234, 0x30, 4 }, // the counter's low byte
        { kite, 0x0F8, 0x00030000 | 0xFFFF, 0, 3 },
        { kite, 0x0F8, 0xFF050000, 4, 1 },
    };
    // The result is the input's counter field less the pages consumed: 0xFF1234 has the low byte
    // 0x34, and less 0x30 that gives 4; kite's 0xFF050000 has 5 in bits 16-23, and less 4 that
    // gives 1. When the counter is behind the index, as with 3 and 250, the answer is 1 and not
    // the 9 pages up to it.
    for (auto& c : cases) {
        gen2fpga_set_counter(fpga_, c.reg, c.value);
        c.g->consumed = c.consumed;
        EXPECT_EQ(c.pages, ready(c.g)) << std::hex << c.value << " " << c.consumed;
    }
}

TEST_F(Gen2Audio, ReadsMoveWholePagesFromTheRing)
{
    gen2_agrabber* g = audio(gen2_lanner_engines, "hdmi-a-audio");
    // Page k of the ring lies at ring + k * 4096; the ring has 256 pages, so the index runs from 0
    // to 255.
    const uint32_t ring = 0x0FD00000;
    char* buf = userPages(8);
    gen2fpga_set_counter(fpga_, 0x0F4, 10);
    EXPECT_EQ(4 * 4096, readAudio(g, buf, 4)) << "no more than the list holds";
    EXPECT_EQ(4, g->consumed);
    EXPECT_EQ(0u, mismatches(buf, 4 * 4096, ring));
    EXPECT_EQ(6 * 4096, readAudio(g, buf, 8)) << "no more than are ready";
    EXPECT_EQ(10, g->consumed);
    EXPECT_EQ(0u, mismatches(buf, 6 * 4096, ring + 4 * 4096));
    EXPECT_EQ(0, readAudio(g, buf, 8)) << "nothing ready";

    // Four pages are ready across the end of the ring: 254, 255, 0 and 1. The first two come in a
    // read each, since the counter is behind the index; then the index is 0 and the last two come
    // together.
    g->consumed = 254;
    gen2fpga_set_counter(fpga_, 0x0F4, 2);
    EXPECT_EQ(4096, readAudio(g, buf, 8));
    EXPECT_EQ(4096, readAudio(g, buf, 8));
    EXPECT_EQ(0, g->consumed) << "the index wraps with the ring";
    EXPECT_EQ(0u, mismatches(buf, 4096, ring + 255 * 4096));
    EXPECT_EQ(2 * 4096, readAudio(g, buf, 8));
    // The reads of 4, 6, 1, 1 and 2 pages.
    EXPECT_EQ(5, stats().starts) << "the empty read started nothing";
}

TEST_F(Gen2Audio, WaitAndResetWriteOnlyTheirFields)
{
    struct {
        const gen2_engine_table* t;
        const char* input;
        uint32_t reg, before;
        uint16_t consumed;
        // The wait writes the consumed index into the input's field: 0x12345678 with 0x25 becomes
        // 0x12340025. The reset writes twice, first with a reset bit set and the count cleared
        // (0x13000000), then with that bit cleared (0x12000000). Kite's two inputs share register
        // 0x0F8, so each must leave the other's half as it was.
        uint32_t wait_value, reset_pulse, reset_after;
    } cases[] = {
        { &gen2_lanner_engines, "hdmi-a-audio", 0x0F4, 0x12345678, 0x25, 0x12340025, 0x13000000, 0x12000000 },
        { &gen2_kite_engines, "hdmi-b-audio", 0x0F8, 0x12345678, 0x9A, 0x129A5678, 0x80005678, 0x00005678 },
        { &gen2_kite_engines, "hdmi-a-audio", 0x0F8, 0x12345678, 0x9A, 0x1234569A, 0x12348000, 0x12340000 },
    };
    for (auto& c : cases) {
        gen2_agrabber* g = audio(*c.t, c.input);
        gen2fpga_set_counter(fpga_, c.reg, c.before);
        g->consumed = c.consumed;
        data_waiter* w = underIoLock(board_, [&] { return gen2_fpga_audio_wait(ctx_, &g->base); });
        ASSERT_NE(nullptr, w);
        // The waiter is never waited on; only the register write made while creating it matters
        // here.
        w->base.ops->free(&w->base);
        EXPECT_EQ(c.wait_value, gen2fpga_counter(fpga_, c.reg)) << c.input;
        // Puts the starting value back, so that the reset is judged from the same word as the
        // wait.
        gen2fpga_set_counter(fpga_, c.reg, c.before);
        uint32_t before[16], after[16];
        // The model keeps all writes to the register, including those of earlier cases. With n of
        // them before the reset, its two writes are entries n and n + 1.
        unsigned n = gen2fpga_counter_writes(fpga_, c.reg, before, 16);
        underIoLock(board_, [&] {
            gen2_fpga_audio_reset(ctx_, &g->base);
            return 0;
        });
        ASSERT_EQ(n + 2, gen2fpga_counter_writes(fpga_, c.reg, after, 16)) << c.input;
        EXPECT_EQ(c.reset_pulse, after[n]) << c.input;
        EXPECT_EQ(c.reset_after, after[n + 1]) << c.input;
    }
}

TEST_F(Gen2Audio, ASetUpOnABusyEngineResetsTheRing)
{
    gen2_agrabber* g = audio(gen2_lanner_engines, "hdmi-a-audio");
    char* buf = userPages(1);
    dma_list* list = userList(buf, 4096);
    gen2fpga_dma_hang(fpga_, 1);
    gen2_sg_counts counts;
    ASSERT_EQ(1, gen2_fpga_dma_fill_sg_table(ctx_, list, &counts));
    gen2_fpga_dma_start(ctx_);
    // The count stands at 3, and the 0x12 above it has to survive the reset.
    gen2fpga_set_counter(fpga_, 0x0F4, 0x12000003);
    EXPECT_EQ(-EIO, underIoLock(board_, [&] { return gen2_fpga_audio_dma_setup(ctx_, &g->base); }));
    EXPECT_EQ(0x12000000u, gen2fpga_counter(fpga_, 0x0F4)) << "the ring was reset";
    gen2_fpga_dma_stop(ctx_);
    dma_list_free(list);
}

// ---- image format

class Gen2ImageFormat : public Gen2Dma {
protected:
    // Makes the fixture's card a kite, whose sdi4k-a input has the weave capability.
    const Gen2Family& family() const override { return kKite; }
};

TEST_F(Gen2ImageFormat, WeaveBitAndOutputFormat)
{
    gen2_vgrabber* sdi = gen2bench_video(board_, gen2_video_engine(&gen2_kite_engines, "sdi4k-a"));
    gen2_vgrabber* hdmi = gen2bench_video(board_, gen2_video_engine(&gen2_kite_engines, "hdmi-a"));
    ASSERT_TRUE(sdi->base.base.base.caps & GEN2_CAP_WEAVE);
    struct {
        gen2_vgrabber* g;
        uint32_t format;
        bool weave;
    } cases[] = {
        { sdi, 0xA00, true },  { sdi, 0x200, true }, { sdi, 0x100A00, true }, // rotation bits aside
        { sdi, 0x100, false }, { hdmi, 0xA00, false },
    };
    // Bits outside the format number, which every call must keep: the register is expected to read
    // 0x50 combined with the number.
    gen2fpga_set_reg(fpga_, GEN2_FPGA_FORMAT, 0x50);
    for (auto& c : cases) {
        // The write count and the old bit are taken before the call, since a write is expected
        // only when the weave bit changes: the second case follows one weaving format with another
        // and must write nothing.
        long w = gen2fpga_reg_writes(fpga_, GEN2_FPGA_WEAVE);
        bool was = gen2fpga_reg(fpga_, GEN2_FPGA_WEAVE) & 0x20;
        EXPECT_EQ(pci_fpga_grab_format(c.format),
                  underIoLock(board_, [&] { return gen2_fpga_set_image_format(ctx_, c.g, c.format); }))
            << "the number written";
        EXPECT_EQ(c.weave, bool(gen2fpga_reg(fpga_, GEN2_FPGA_WEAVE) & 0x20)) << std::hex << c.format;
        EXPECT_EQ(was != c.weave ? 1 : 0, gen2fpga_reg_writes(fpga_, GEN2_FPGA_WEAVE) - w) << "written on change";
        EXPECT_EQ(c.weave, bool(gen2_fpga_deinterlace_flags(&c.g->base.base, c.format)));
        EXPECT_EQ(0x50 | pci_fpga_grab_format(c.format), gen2fpga_reg(fpga_, GEN2_FPGA_FORMAT)) << std::hex << c.format;
    }
}

// ---- engine words

TEST(Gen2Engines, InputsOfAFamilyHaveBitsOfTheirOwn)
{
    // Needs no card, since it only compares the constant tables. Video and audio inputs are
    // collected into the same two masks, so a bit used by one of each is caught as well.
    for (const gen2_engine_table* t :
         { &gen2_harrier2_engines, &gen2_lanner_engines, &gen2_saker_engines, &gen2_kite_engines }) {
        uint32_t ready = 0, irq = 0;
        auto add = [&](uint32_t r, uint32_t i, const char* name) {
            EXPECT_EQ(1, __builtin_popcount(r)) << t->family << " " << name;
            EXPECT_EQ(1, __builtin_popcount(i)) << t->family << " " << name;
            EXPECT_FALSE(ready & r) << t->family << " " << name;
            EXPECT_FALSE(irq & i) << t->family << " " << name;
            // An input's bit must not be one of the two that stay enabled all the time, or
            // disarming its waiter would switch off the transfer interrupts.
            EXPECT_FALSE(i & (GEN2_IRQ_ACTIVE | GEN2_IRQ_DMA)) << t->family << " " << name;
            ready |= r;
            irq |= i;
        };
        for (uint32_t k = 0; k < t->video_count; k++) {
            add(t->video[k].ready, t->video[k].irq, t->video[k].input);
            EXPECT_NE(t->video[k].buffer_a, t->video[k].buffer_b);
            // Looking an input up by name must give this very entry, so a name used twice in a
            // table fails for at least one of the two.
            EXPECT_EQ(t->video + k, gen2_video_engine(t, t->video[k].input));
        }
        for (uint32_t k = 0; k < t->audio_count; k++) {
            add(t->audio[k].ready, t->audio[k].irq, t->audio[k].input);
            EXPECT_EQ(t->audio + k, gen2_audio_engine(t, t->audio[k].input));
        }
    }
    EXPECT_EQ(3u, gen2_harrier2_engines.video_count);
    EXPECT_EQ(8u, gen2_kite_engines.audio_count);
    EXPECT_EQ(nullptr, gen2_video_engine(&gen2_saker_engines, "vga-a"));
}

} // namespace
