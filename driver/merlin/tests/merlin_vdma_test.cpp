// The merlin FPGA operations against the sequencer model: pre-initialisation
// and the program load, table fills of at most 652 entries continued segment
// by segment, the error word, status, image set-up while running, the
// format map and the sequencer's further operations. The family's transfer
// loop is played by the test.
#include "card_nodes.h"
#include "ksim_gtest.h"
#include "merlinbench.h"
#include "merlinfpga.h"
#include "shim.h"

#include <merlin/dma.h>
#include <merlin/gen2.h>
#include <merlin/gn4124.h>
#include <merlin/merlin_vdma.h>
#include <merlin/os.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

// The byte the frame holds at an offset. 31 * offset repeats after 256 bytes, so on its own it
// would make all pages look alike; adding 7 times the page number tells neighbours apart. Offset 0
// gives 1 and offset 4096 gives 0 + 7 + 1 = 8, so a page that lands in its neighbour's place is
// caught.
uint8_t pattern(uint64_t offset)
{
    return uint8_t(offset * 31 + (offset >> 12) * 7 + 1);
}

// The bridge registers the operations touch, and the sequencer behind BAR 0.
struct Card {
    // Guards the bridge registers below. BAR 0 accesses go to the sequencer model without taking
    // it.
    std::mutex lock;
    merlinfpga* fpga = nullptr;
    uint32_t device_control = 0;
    uint32_t gpio_mask = 0xFFFF;
    // Offset and value of each write outside BAR 0, in order and from the card's construction on,
    // so a test can compare the whole sequence.
    std::vector<std::pair<uint32_t, uint32_t>> bridge_writes;
    long starts = 0;
};

// BAR 0 reads go to the sequencer model; a read on another BAR is looked up as a bridge register
// by its offset alone. An offset that is not listed reports a model fault and reads as all ones.
uint64_t cardRead(void* model, int bar, uint64_t offset, int width)
{
    Card* c = static_cast<Card*>(model);
    if (bar == 0)
        return merlinfpga_bar0_read(c->fpga, offset, width);
    std::lock_guard<std::mutex> g(c->lock);
    switch (offset) {
    case 0x060:
        return c->device_control;
    // Taken from the model at the moment of the read, so the bridge has no status of its own to
    // clear once the sequencer's interrupt is acknowledged.
    case GN4124_GPIO_INT_STATUS:
        return uint64_t(merlinfpga_irq_level(c->fpga));
    }
    ksim_model_fault("bridge: read of %#llx", (unsigned long long)offset);
    return ~0ull;
}

void cardWrite(void* model, int bar, uint64_t offset, int width, uint64_t value)
{
    Card* c = static_cast<Card*>(model);
    if (bar == 0) {
        merlinfpga_bar0_write(c->fpga, offset, width, value);
        return;
    }
    std::lock_guard<std::mutex> g(c->lock);
    // Logged before the offset is checked, so an unexpected write shows up in the sequence as well
    // as in the fault.
    c->bridge_writes.push_back({ uint32_t(offset), uint32_t(value) });
    if (offset == GN4124_GPIO_INT_MASK_CLR)
        c->gpio_mask &= ~uint32_t(value);
    else if (offset == GN4124_GPIO_INT_MASK_SET)
        c->gpio_mask |= uint32_t(value);
    else
        ksim_model_fault("bridge: write %#llx to %#llx", (unsigned long long)value, (unsigned long long)offset);
}

const ksim_pci_ops kCardOps = { cardRead, cardWrite };

// The frame comes in at once.
int64_t pictureStart(void* ctx, merlinfpga*)
{
    static_cast<Card*>(ctx)->starts++;
    return 0;
}

// Computes the bytes from the offset alone, so the result does not depend on the size or order of
// the pieces the model asks for.
int pictureFill(void*, uint64_t offset, uint8_t* out, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        out[i] = pattern(offset + i);
    return 1;
}

const merlinfpga_picture kPicture = { pictureStart, pictureFill };

class MerlinVdma : public KsimTest {
protected:
    // The model is created before the PCI function whose register accesses land in it, and is told
    // of the function afterwards. The counts are taken with the device already enabled and the
    // board not yet created; TearDown checks for leaks before it disables the device, so the
    // enable itself is not counted as one.
    void SetUp() override
    {
        KsimTest::SetUp();
        merlinfpga_options o{};
        card_.fpga = merlinfpga_create(&o);
        merlinfpga_set_picture(card_.fpga, &kPicture, &card_);
        // maximum read request 512 bytes (code 2), payload 256 bytes (code 1)
        card_.device_control = 2u << 12 | 1u << 5;
        ksim_pci_desc d{};
        d.vendor = 0x5555;
        d.device = 0x3A00;
        d.irq = 23;
        d.pcie = 1;
        d.bars[0].size = MERLINFPGA_BAR0_SIZE;
        d.bars[4].size = GN4124_BAR4_SIZE;
        d.ops = &kCardOps;
        d.model = &card_;
        fn_ = ksim_pci_create(&d);
        merlinfpga_set_function(card_.fpga, fn_);
        pdev_ = ksim_pci_dev(fn_);
        ASSERT_EQ(0, mt_pci_enable(pdev_));
        ksim_counts_get(&before_);
        board_ = merlinbench_create(pdev_);
        ASSERT_NE(nullptr, board_);
        ext_ = gn4124_ext_of(board_);
        ctx_ = ext_->context;
        ops_ = ext_->ops;
        // A baseline: TearDown compares against it, so only faults raised from here on fail the
        // test.
        dma_faults_ = ksim_dma_faults();
    }
    // The statistics are read while the model exists, and the board is freed while its function is
    // still there. The function goes before the model that its operations point to.
    void TearDown() override
    {
        EXPECT_EQ(dma_faults_, ksim_dma_faults()) << "the sequencer reached memory it had no mapping for";
        EXPECT_EQ(0, stats().late_writes);
        merlinbench_free(board_);
        EXPECT_EQ("", leaks()) << "left behind";
        mt_pci_disable(pdev_);
        ksim_pci_destroy(fn_);
        merlinfpga_destroy(card_.fpga);
        KsimTest::TearDown();
    }

    // Whole pages of this process's memory, kept until the test ends.
    char* userPages(int n)
    {
        // Held by pointer, so the objects stay where they are when the vector grows and lists
        // built on earlier pages keep their memory.
        pages_.push_back(std::make_unique<Pages>(size_t(n) * 4096));
        return reinterpret_cast<char*>(pages_.back()->data);
    }
    // The card writes into this memory, hence the direction. The caller releases the list with
    // dma_list_free.
    dma_list* userList(char* buf, uint32_t size)
    {
        return mem_dma(board_, mem_ptr_user(buf), size, DMA_DIR_FROM_DEVICE);
    }
    // A failed ASSERT returns from this helper only: the test is marked as failed, but its body
    // carries on.
    void bringUp()
    {
        ASSERT_EQ(0, ops_->preinit(ctx_));
        ASSERT_EQ(0, ops_->init(ctx_));
    }
    uint32_t word(uint32_t offset) { return merlinfpga_word(card_.fpga, offset); }
    merlinfpga_stats stats()
    {
        merlinfpga_stats s;
        merlinfpga_get_stats(card_.fpga, &s);
        return s;
    }
    // One segment to its interrupt, acknowledged as the family's handler does.
    void runSegment()
    {
        // The segment ends in simulated time, so the clock has to move before the line can be seen
        // raised.
        ksim_clock_advance(2000000);
        ASSERT_EQ(1, merlinfpga_irq_level(card_.fpga)) << "event 1 raised at the segment's end";
        // The line has to drop here. If it stayed up, the level check for the next segment would
        // be met by this segment's interrupt.
        ops_->int_ack(ctx_);
        EXPECT_EQ(0, merlinfpga_irq_level(card_.fpga));
    }
    // The family's transfer: fill, start, and at every segment's end the
    // status, a refill and continue, until the list is done; then stop.
    // The fills' entry counts; the last status in *status.
    std::vector<uint32_t> transfer(dma_list* list, int* status, uint32_t* bytes)
    {
        std::vector<uint32_t> fills;
        gen2_sg_counts c{};
        *bytes = 0;
        *status = -1;
        // The table is filled before the start, so the sequencer finds entries as soon as it runs.
        int rc = ops_->fill_sg_table(ctx_, list, &c);
        fills.push_back(c.descriptors);
        // A refused or empty first fill ends here without a start or a stop: *status stays -1 and
        // *bytes stays 0.
        if (!rc || !c.descriptors)
            return fills;
        *bytes = c.bytes;
        EXPECT_EQ(1, ops_->start(ctx_));
        // The bound keeps a transfer that makes no end from looping forever. The longest list
        // here, 1,000 pages, needs two rounds.
        for (int round = 0; round < 10; round++) {
            runSegment();
            *status = ops_->status(ctx_);
            // 0 means the segment is done without an error, though the list may hold more. 1
            // (still working), 2 and 4 (errors) all end the loop.
            if (*status != 0)
                break;
            // Refill first, then continue. A used-up list still answers 1 but with no descriptors,
            // so a complete transfer's fill counts end in 0.
            EXPECT_EQ(1, ops_->fill_sg_table(ctx_, list, &c));
            fills.push_back(c.descriptors);
            if (!c.descriptors)
                break;
            *bytes += c.bytes;
            ops_->continue_dma(ctx_);
        }
        // Reached after an error too, where the stop is what clears the error word.
        ops_->stop(ctx_);
        return fills;
    }

    Card card_;
    ksim_pci_function* fn_ = nullptr;
    void* pdev_ = nullptr;
    board* board_ = nullptr;
    gn4124_ext* ext_ = nullptr;
    // The first argument of the operations in ops_; both are taken from ext_ and belong to board_.
    void* ctx_ = nullptr;
    const gn4124_fpga_ops* ops_ = nullptr;
    long dma_faults_ = 0;
    std::vector<std::unique_ptr<Pages>> pages_;
};

TEST_F(MerlinVdma, TableHeaderAndHardwareTable)
{
    EXPECT_EQ(8u, fpga_merlin.dma_align);
    EXPECT_EQ(0x6000u, fpga_merlin.bar0_length);
    EXPECT_EQ(3u, fpga_merlin.third_word);
    EXPECT_EQ(nullptr, fpga_merlin.image_ready);
    EXPECT_EQ(nullptr, fpga_merlin.image_wait);
    EXPECT_EQ(nullptr, fpga_merlin.int_dpc);
    EXPECT_EQ(nullptr, fpga_merlin.audio_dma_setup);
    EXPECT_EQ(nullptr, fpga_merlin.irq_mask_set);
    EXPECT_EQ(100000u, merlin_hw.i2c_clock_hz);
    EXPECT_EQ(7u, merlin_hw.local_bus);
    EXPECT_EQ(180000000u, merlin_hw.max_transfer_speed);
    // The four values are ORed, so one comparison shows that none of them has a bit set.
    EXPECT_EQ(0u, merlin_hw.gpio_dir | merlin_hw.gpio_oe | merlin_hw.gpio_out1 | merlin_hw.gpio_out2);
    EXPECT_EQ(nullptr, merlin_hw.init);
    // The limit that cuts a long list into segments; the 1,000-page test depends on it.
    EXPECT_EQ(652u, static_cast<merlin_fpga_context*>(ctx_)->max_entries);
}

TEST_F(MerlinVdma, BringUpSetsRequestSizesLoadsTheProgramAndHoldsTheSequencer)
{
    // The read request code sits at bit 12 and the payload code at bit 5; code n means 128 << n
    // bytes, or 32 << n words. The expected word has the read request above bit 10 and the payload
    // below. Codes 2 and 1 give 128 and 64 words; code 5 gives 1,024, which leaves 0 in its field,
    // and code 4 gives 512.
    struct {
        uint32_t device_control, request;
    } cases[] = {
        { 2u << 12 | 1u << 5, 128u << 10 | 64u },
        { 0, 32u << 10 | 32u },
        { 5u << 12 | 4u << 5, 0u << 10 | 512u }, // 1,024 words do not fit in 10 bits
    };
    // Each pass runs preinit again on the same context, so the request word must be computed
    // afresh from the register and not kept from the pass before.
    for (auto& c : cases) {
        card_.device_control = c.device_control;
        ASSERT_EQ(0, ops_->preinit(ctx_));
        EXPECT_EQ(c.request, word(MERLIN_VDMA_REQUEST)) << std::hex << c.device_control;
    }
    EXPECT_EQ(0x805u, word(MERLIN_VDMA_SETUP));
    EXPECT_EQ(0u, word(MERLIN_VDMA_CONTROL));
    EXPECT_EQ(0xFFFFFFFFu, word(MERLIN_VDMA_038));

    ASSERT_EQ(0, ops_->init(ctx_));
    EXPECT_EQ(0x3A01u, word(MERLIN_VDMA_CONFIG));
    EXPECT_EQ(0x3200u, word(MERLIN_VDMA_EVENT_STATE)) << "held, nothing else";
    // Reads the whole program back. ASSERT stops at the first wrong word, so a bad load gives one
    // message and not one for each word after it.
    for (uint32_t i = 0; i < MERLIN_VDMA_CODE_WORDS; i++)
        ASSERT_EQ(merlin_vdma_code[i], word(MERLIN_VDMA_CODE + 4 * i)) << "code word " << i;
    for (uint32_t i = 0; i < MERLIN_VDMA_DATA_WORDS; i++)
        ASSERT_EQ(merlin_vdma_data[i], word(MERLIN_VDMA_DATA + 4 * i)) << "data word " << i;
    EXPECT_EQ(0u, word(MERLIN_VDMA_ERROR));
    // Loading alone must not set the sequencer running; that is left to the start.
    EXPECT_EQ(0u, word(MERLIN_VDMA_RUN));
}

TEST_F(MerlinVdma, AThousandPagesMoveIn652And348Entries)
{
    bringUp();
    const int pages = 1000;
    char* buf = userPages(pages);
    dma_list* list = userList(buf, pages * 4096);
    ASSERT_NE(nullptr, list);
    int status;
    uint32_t bytes;
    std::vector<uint32_t> fills = transfer(list, &status, &bytes);
    dma_list_free(list);

    // Each page takes one entry, so 1,000 pages fill the table with 652, then 348, and the third
    // fill finds nothing.
    EXPECT_EQ((std::vector<uint32_t>{ 652, 348, 0 }), fills);
    EXPECT_EQ(0, status);
    EXPECT_EQ(uint32_t(pages * 4096), bytes);
    merlinfpga_stats s = stats();
    EXPECT_EQ(2u, s.segment_count);
    EXPECT_EQ(652u, s.entries[0]);
    EXPECT_EQ(348u, s.entries[1]);
    EXPECT_EQ(uint64_t(pages) * 4096, s.bytes);
    EXPECT_EQ(0, s.program_errors);
    EXPECT_EQ(1, card_.starts) << "one frame for the whole transfer";
    // Mismatches are counted and checked once, which avoids a message for each of 4,096,000 bytes.
    // k runs on across both segments, so the second must go on at page 652, byte 2,670,592 of the
    // frame.
    size_t bad = 0;
    for (size_t k = 0; k < size_t(pages) * 4096; k++)
        bad += uint8_t(buf[k]) != pattern(k);
    EXPECT_EQ(0u, bad);
    // the line is unmasked by the start, masked by the stop; stopped and held
    std::vector<std::pair<uint32_t, uint32_t>> masks;
    // The log goes back to before the bring-up, so the comparison also shows that preinit, init
    // and the refills write no bridge register.
    for (auto& w : card_.bridge_writes)
        masks.push_back(w);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{ { GN4124_GPIO_INT_MASK_CLR, 1 },
                                                          { GN4124_GPIO_INT_MASK_SET, 1 } }),
              masks);
    EXPECT_EQ(0u, word(MERLIN_VDMA_RUN));
    // The mask picks the hold bits and the interrupt bit 0; other event bits may have any value.
    EXPECT_EQ(0x3200u, word(MERLIN_VDMA_EVENT_STATE) & 0x3201u) << "held, the interrupt cleared";
    EXPECT_EQ(90u, word(MERLIN_VDMA_MODE));
    EXPECT_EQ(0u, word(MERLIN_VDMA_COUNT)) << "the last fill found nothing left";
}

TEST_F(MerlinVdma, EntriesCarryTheirLengthAndFlag)
{
    bringUp();
    char* pages = userPages(3);
    // Starting 100 bytes into the first page, the 8,242 bytes split into 3,996 + 4,096 + 150.
    dma_list* list = userList(pages + 100, 2 * 4096 + 50); // partial, whole, partial
    ASSERT_NE(nullptr, list);
    gen2_sg_counts c{};
    ASSERT_EQ(1, ops_->fill_sg_table(ctx_, list, &c));
    EXPECT_EQ(3u, c.descriptors);
    EXPECT_EQ(2u * 4096 + 50, c.bytes);
    const uint32_t lengths[3] = { 4096 - 100, 0, 150 }; // a whole page is 0 in the 12-bit field
    // An entry takes 12 bytes, and its third word, at offset 8, holds the length with the flag
    // 0x10000 above it. The whole page's 4,096 is 0x1000, which leaves 0 in the low 12 bits.
    for (uint32_t n = 0; n < 3; n++)
        EXPECT_EQ(0x10000u | lengths[n], word(MERLIN_VDMA_TABLE + 12 * n + 8)) << "entry " << n;
    EXPECT_EQ(3u, word(MERLIN_VDMA_COUNT));
    ops_->start(ctx_);
    runSegment();
    EXPECT_EQ(0, ops_->status(ctx_));
    ops_->stop(ctx_);
    dma_list_free(list);
    size_t bad = 0;
    for (uint32_t k = 0; k < 2 * 4096 + 50; k++)
        bad += uint8_t(pages[100 + k]) != pattern(k);
    EXPECT_EQ(0u, bad);
}

TEST_F(MerlinVdma, AnErrorWordEndsTheTransferAndBlocksFillsUntilTheStop)
{
    // Bit 0 decides: with it set the status is 4 even when other bits are set, as in 0x3. An error
    // word without it gives 2.
    struct {
        uint32_t error;
        int status;
    } cases[] = { { 0x1, 4 }, { 0x3, 4 }, { 0x2, 2 }, { 0x80, 2 } };
    bringUp();
    // 700 pages are more than one fill holds, so 48 entries remain after the first 652 and show
    // later whether the refused fill used up part of the list.
    char* buf = userPages(700);
    for (auto& c : cases) {
        dma_list* list = userList(buf, 700 * 4096);
        ASSERT_NE(nullptr, list);
        gen2_sg_counts counts{};
        ASSERT_EQ(1, ops_->fill_sg_table(ctx_, list, &counts));
        // Has to be armed before the start, since it applies to the next run.
        merlinfpga_fail_next(card_.fpga, c.error);
        ops_->start(ctx_);
        runSegment();
        EXPECT_EQ(c.status, ops_->status(ctx_)) << "error word " << c.error;

        // a fill now writes nothing and answers 0
        uint32_t entry0 = word(MERLIN_VDMA_TABLE), count = word(MERLIN_VDMA_COUNT);
        // Set to values other than 0, so the zeros below prove that the refused fill wrote the
        // counts.
        counts = { 7, 7 };
        EXPECT_EQ(0, ops_->fill_sg_table(ctx_, list, &counts));
        EXPECT_EQ(0u, counts.descriptors);
        EXPECT_EQ(0u, counts.bytes);
        EXPECT_EQ(entry0, word(MERLIN_VDMA_TABLE));
        EXPECT_EQ(count, word(MERLIN_VDMA_COUNT));

        ops_->stop(ctx_);
        EXPECT_EQ(0u, word(MERLIN_VDMA_ERROR)) << "cleared by the stop";
        EXPECT_EQ(0, ops_->status(ctx_));
        EXPECT_EQ(1, ops_->fill_sg_table(ctx_, list, &counts)) << "fills again after the stop";
        EXPECT_EQ(48u, counts.descriptors) << "the rest of the list";
        dma_list_free(list);
    }
}

TEST_F(MerlinVdma, ARunWithAnotherProgramStopsWithTheErrorWord)
{
    bringUp();
    // Flips one bit of one code word after the load. The model then moves no data and reports an
    // error word, so a single wrong bit in the program is noticed.
    os_pci_writel(ext_->bar0, MERLIN_VDMA_CODE + 4 * 40, merlin_vdma_code[40] ^ 1);
    char* buf = userPages(2);
    dma_list* list = userList(buf, 2 * 4096);
    int status;
    uint32_t bytes;
    transfer(list, &status, &bytes);
    dma_list_free(list);
    EXPECT_EQ(2, status);
    EXPECT_EQ(1, stats().program_errors);
    EXPECT_EQ(0u, stats().bytes);
}

TEST_F(MerlinVdma, AListWithNothingLeftStillWritesModeAndCount)
{
    bringUp();
    // Mode and count get wrong values first, so the checks below can only pass if the empty fill
    // writes both registers. A null list counts as an empty one.
    os_pci_writel(ext_->bar0, MERLIN_VDMA_MODE, 0);
    os_pci_writel(ext_->bar0, MERLIN_VDMA_COUNT, 5);
    gen2_sg_counts c{ 3, 3 };
    EXPECT_EQ(1, ops_->fill_sg_table(ctx_, nullptr, &c));
    EXPECT_EQ(0u, c.descriptors);
    EXPECT_EQ(0u, c.bytes);
    EXPECT_EQ(90u, word(MERLIN_VDMA_MODE));
    EXPECT_EQ(0u, word(MERLIN_VDMA_COUNT));
}

TEST_F(MerlinVdma, StatusFollowsRunControlAndTheWorkWord)
{
    bringUp();
    EXPECT_EQ(0, ops_->status(ctx_)) << "halted";
    char* buf = userPages(1);
    dma_list* list = userList(buf, 4096);
    gen2_sg_counts c{};
    ops_->fill_sg_table(ctx_, list, &c);
    ops_->start(ctx_);
    EXPECT_EQ(1, ops_->status(ctx_)) << "running with work";
    // The refusal must come before the grabber is looked at, since a null one is passed.
    EXPECT_EQ(-EIO, ops_->image_dma_setup(ctx_, nullptr)) << "no set-up while the sequencer runs";
    runSegment();
    EXPECT_EQ(0, ops_->status(ctx_)) << "running, its work done";
    ops_->stop(ctx_);
    dma_list_free(list);

    gen2_vgrabber g{};
    // Set by hand to show that a set-up accepted after the stop clears it.
    g.restart = 1;
    EXPECT_EQ(0, ops_->image_dma_setup(ctx_, &g.base.base));
    EXPECT_EQ(0u, g.restart);
}

TEST_F(MerlinVdma, PlanarFormatsAreCapturedAsYuy2)
{
    // Only the format part is replaced: 0x80C00 is 0x80000 with 0xC00, and becomes 0x80000 with
    // 0x100. Formats outside the three planar ones pass through unchanged.
    struct {
        uint32_t asked, captured;
    } cases[] = {
        { 0x200, 0x100 }, { 0xA00, 0x100 }, { 0xC00, 0x100 }, { 0x100, 0x100 },
        { 0x18, 0x18 },   { 0xB00, 0xB00 }, { 0x80C00, 0x80100 }, // the scaling request stays
    };
    for (auto& c : cases)
        EXPECT_EQ(c.captured, ops_->format_map(ctx_, c.asked)) << std::hex << c.asked;
}

TEST_F(MerlinVdma, FurtherSequencerOperations)
{
    bringUp();
    EXPECT_EQ(0x3200u, merlin_vdma_get_event(board_));
    EXPECT_EQ(3u, merlin_vdma_exec(board_, 3));
    EXPECT_EQ(3, stats().steps);
    // This test does not use the start operation, so it clears the hold bits itself before it
    // resumes the sequencer.
    os_pci_writel(ext_->bar0, MERLIN_VDMA_EVENT_CLEAR, 0x3200);
    char* buf = userPages(1);
    dma_list* list = userList(buf, 4096);
    gen2_sg_counts c{};
    ops_->fill_sg_table(ctx_, list, &c);
    // Only bit 0, the running bit, is compared; the other bits of the returned value are left
    // open.
    EXPECT_EQ(1u, merlin_vdma_resume(board_) & 1) << "the run control value once it reads running";
    runSegment();
    ops_->stop(ctx_);
    dma_list_free(list);
}

} // namespace
