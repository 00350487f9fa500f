// The dual-link DVI receiver front end against the receiver model in front
// of the test card's first video input: set-up, the link mode (automatic,
// single, dual) in chip and FPGA, measurement of single- and dual-link
// signals, the statistics cache, the link-mode property, and the harrier
// variant whose link syncs come from the bridge's GPIO input.
#include "frontend_fixture.h"
#include "sii7181.h"

#include <merlin/adc_sii7181.h>
#include <merlin/os.h>

namespace {

// Drives the receiver code through its adc interface and checks the results in the chip model's
// registers, the FPGA register block and the simulated clock. A test calls make() and then init(),
// feeds a signal with setSignal(), lets it settle and measures it. The Dvi fixture owns the chip
// model; HarrierDvi swaps that model for one without FPGA link reporting and adds a simulated PCI
// bridge that supplies the link syncs instead. Registers and outputs are often preset to odd
// values, so that a match proves the code wrote them.
const videoin_signal k1080p60 = { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 2 };
const videoin_signal k2560x1600 = { 268500000, 2560, 48, 32, 80, 1600, 3, 6, 37, 0, 2 };
const videoin_format kSingle = {};
videoin_format dualLink()
{
    videoin_format f{};
    f.links = 2;
    return f;
}

class Dvi : public FrontEnd {
protected:
    void SetUp() override
    {
        FrontEnd::SetUp();
        // A fatal assertion in the base set-up only returns from that function, so the failure has
        // to be checked before the bus and register block are used.
        if (HasFatalFailure())
            return;
        chip_ = sii7181_model_new(bus_, 0x3C, block(0), 1);
        // The lambda reads chip_ when it runs, not now, so it frees whichever model the fixture
        // holds at tear-down.
        atTearDown([this] { sii7181_model_free(chip_); });
    }
    // Builds the io first and hands it to the adc, which owns it from then on, even when creating
    // the adc fails.
    adc* make(const SiI7181_io_type* type = &adc_SiI7181_io_type)
    {
        return use(adc_SiI7181_create(&grabber_, SiI7181_io_create(board_, &config_, type)));
    }
    // The assertion leaves only this helper, so a failed init is recorded but the calling test
    // goes on.
    void init()
    {
        vga_params none{};
        ASSERT_EQ(0, adc_init(adc_, &none));
    }
    uint8_t linkSelect() { return block()->regs[VI_LINK]; }
    // The cast is valid only while the generic adc_io sits at the start of SiI7181_io.
    SiI7181_io* io() { return reinterpret_cast<SiI7181_io*>(adc_->io); }

    adc_io_config config_{ 2, 1, 0, 0 };
    sii7181_model* chip_ = nullptr;
};

TEST_F(Dvi, CreatorsAndDescriptor)
{
    adc* a = make();
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("SiI7181", a->desc->name);
    EXPECT_EQ(0x8Cu, adc_flags(a));
    EXPECT_EQ(1u, a->desc->params_size);
    EXPECT_EQ(0x3C, a->io->addr);
    EXPECT_STREQ("SiI7181", a->io->type->name);
    adc_io* h = SiI7181_io_create(board_, &config_, &adc_SiI7181_harrier_io_type);
    EXPECT_STREQ("SiI7181(harrier)", h->type->name);
    adc_io_free(h);
    EXPECT_EQ(nullptr, adc_SiI7181_create(&grabber_, nullptr));
    adc_io* io = adc_SiI7181_io_create(board_, &config_);
    // Armed after the io exists, so the failing allocation is one made by adc_SiI7181_create
    // itself.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 1);
    EXPECT_EQ(nullptr, adc_SiI7181_create(&grabber_, io)) << "the io is released";
    ksim_fault_disarm();
}

TEST_F(Dvi, InitProgramsChipAndFpga)
{
    make();
    // Starting from all ones, the expected 0xF8 shows that init clears the low three bits and
    // keeps the upper five.
    block()->regs[VI_CAPTURE] = 0xFF;
    // Preset to the single-link value, so the 0 expected below must come from init.
    block()->regs[VI_LINK] = 2;
    init();
    struct {
        uint8_t reg, value;
    } chip[] = { { 0x05, 0x08 }, { 0x06, 0x3F }, { 0x07, 0x08 }, { 0x0B, 0xBF }, { 0x0C, 0xBF },
                 { 0x26, 0x02 }, { 0x3A, 0xC0 }, { 0x46, 0x02 }, { 0x5A, 0x40 } };
    for (auto& c : chip)
        EXPECT_EQ(c.value, sii7181_model_reg(chip_, c.reg)) << int(c.reg);
    EXPECT_EQ(2, sii7181_model_writes(chip_, 0x06)) << "powered twice";
    EXPECT_EQ(0xF8, fpgaReg(VI_CAPTURE));
    EXPECT_EQ(1, fpgaReg(VI_SAMPLING));
    EXPECT_EQ(0x01, fpgaReg(VI_PHASE) & 0x07);
    EXPECT_EQ(0, linkSelect()) << "dual link";
    EXPECT_EQ(SII7181_LINK_AUTO, io()->link_mode);
}

TEST_F(Dvi, AutomaticLinkModeFollowsTheLinks)
{
    struct {
        const char* what;
        videoin_signal s;
        videoin_format f;
        uint8_t select;
    } cases[] = {
        { "both links", k2560x1600, dualLink(), 0 },
        { "one link", k1080p60, kSingle, 2 },
        { "no signal", {}, kSingle, 2 },
    };
    make();
    init();
    for (auto& c : cases) {
        setSignal(c.s, c.f);
        // Neither 0 nor 2, so each expected value proves that this call wrote the register.
        block()->regs[VI_LINK] = 0xEE;
        int64_t t0 = ksim_clock_ns();
        EXPECT_EQ(1, SiI7181_setDviLinkMode(adc_->io)) << c.what;
        EXPECT_GE(msSince(t0), 30) << c.what;
        EXPECT_EQ(c.select, linkSelect()) << c.what;
    }
    // Set directly in the io, as a mode outside automatic, single and dual; the call then reports
    // 0 instead of 1.
    io()->link_mode = 7;
    EXPECT_EQ(0, SiI7181_setDviLinkMode(adc_->io)) << "an unknown mode";
}

TEST_F(Dvi, MeasuresSingleAndDualLinkSignals)
{
    struct {
        const char* what;
        videoin_signal s;
        videoin_format f;
        int width, height;
        // sync is a bit mask of active links, 1 for one link and 3 for both; select is the FPGA
        // link register, where 0 means dual and 2 single.
        uint8_t sync, select;
    } cases[] = {
        { "1080p60 on one link", k1080p60, kSingle, 1920, 1080, 1, 2 },
        { "2560x1600 on both links", k2560x1600, dualLink(), 2560, 1600, 3, 0 },
    };
    make();
    init();
    grabber_.base.caps = 0x4; // dual-link capable
    for (auto& c : cases) {
        setSignal(c.s, c.f);
        settle();
        // A fresh record in each pass, so nothing measured in the previous case can satisfy the
        // checks.
        vga_params p{};
        ASSERT_EQ(1, adc_measure_mode(adc_, &p)) << c.what;
        EXPECT_EQ(c.width, p.width) << c.what;
        EXPECT_EQ(c.height, p.height) << c.what;
        // vfreq is in millihertz. For 1080p60 the totals are 2200 by 1125, and 148500000 / (2200 *
        // 1125) gives exactly 60 Hz; 2560x1600 has totals of 2720 by 1646 and comes to about 59.97
        // Hz, hence the tolerance.
        EXPECT_NEAR(60000, double(p.vfreq), 500) << c.what;
        EXPECT_EQ(c.sync, p.raw[ADC_DVI_SYNC]) << c.what;
        EXPECT_EQ(0, p.raw[ADC_DVI_FLAGS]) << c.what;
        EXPECT_EQ(c.select, linkSelect()) << c.what;
        EXPECT_EQ(c.sync == 3, (p.mode.flags & VIDEOMODE_STATE) != 0) << c.what;
        EXPECT_TRUE(p.mode.flags & VIDEOMODE_CAPTURABLE) << c.what;
    }
    vga_params p{};
    setSignal({}, kSingle);
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p)) << "no signal";
}

TEST_F(Dvi, UnchangedStatisticsCostNoWait)
{
    make();
    init();
    setSignal(k1080p60, kSingle);
    settle();
    vga_params p{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &p));
    long phase_writes = fpgaWrites(VI_PHASE);
    int64_t t0 = ksim_clock_ns();
    // The record from the first measurement is passed again with the signal unchanged, so the
    // result is 0 for no change, where a new mode gives 1.
    EXPECT_EQ(0, adc_measure_mode(adc_, &p));
    EXPECT_LT(msSince(t0), 40);
    EXPECT_EQ(phase_writes, fpgaWrites(VI_PHASE)) << "the phase register untouched";

    // a new mode re-collects after the link and phase set-up
    setSignal(k2560x1600, dualLink());
    settle();
    t0 = ksim_clock_ns();
    EXPECT_EQ(1, adc_measure_mode(adc_, &p));
    // The 30 ms are the link set-up wait that the automatic link mode test also checks; the 45 ms
    // come on top, so both waits must have run one after the other.
    EXPECT_GE(msSince(t0), 45 + 30);
    EXPECT_EQ(phase_writes + 2, fpgaWrites(VI_PHASE));
    EXPECT_EQ(0x01, fpgaReg(VI_PHASE) & 0x07) << "enabled, the phase kept";
}

TEST_F(Dvi, LinkModePropertyReachesTheChipThroughTheParameters)
{
    make();
    init();
    EXPECT_EQ(3u, adc_property_support(adc_, 1));
    EXPECT_EQ(0u, adc_property_support(adc_, 0));
    // Preset to a value the property does not hold, so reading 0 proves the getter stored it.
    uint32_t v = 9;
    EXPECT_EQ(0, adc_property_get(adc_, 1, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(-EINVAL, adc_property_get(adc_, 1, nullptr));
    EXPECT_EQ(-EINVAL, adc_property_get(adc_, 2, &v));
    EXPECT_EQ(-EINVAL, adc_property_set(adc_, 2, 1));
    EXPECT_EQ(0, adc_property_set(adc_, 1, 0)) << "unchanged: no re-application";
    uint8_t block8 = 0xEE;
    // With a size of 0 nothing may be copied, so the byte keeps its marker.
    EXPECT_EQ(0, SiI7181_getparams(adc_, &block8, 0));
    EXPECT_EQ(0xEE, block8);

    // forced single link on a dual-link signal: link A's half of the picture
    setSignal(k2560x1600, dualLink());
    settle();
    vga_params m{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &m));
    // The setter returns 1 when the value changes and 0 when it does not. The new mode reaches the
    // io only with the adc_setparameters call below.
    ASSERT_EQ(1, adc_property_set(adc_, 1, SII7181_LINK_SINGLE));
    EXPECT_EQ(1, SiI7181_getparams(adc_, &block8, 1));
    EXPECT_EQ(SII7181_LINK_SINGLE, block8);
    vga_params p = windowParams(m);
    ASSERT_EQ(0, adc_setparameters(adc_, &p));
    EXPECT_EQ(SII7181_LINK_SINGLE, io()->link_mode) << "handed down";
    EXPECT_EQ(2, linkSelect());
    // Half of the measured horizontal timing: sync 32 plus back porch 80 is 112, giving a start of
    // 56, and the 2560 active pixels give a width of 1280.
    EXPECT_EQ(56u, videoin_reg16(block(), VI_HSTART)) << "the window of the measured mode";
    EXPECT_EQ(56u + 1280, videoin_reg16(block(), VI_HEND));
    settle();
    vga_params q{};
    ASSERT_EQ(1, adc_measure_mode(adc_, &q));
    EXPECT_EQ(1280, q.width);

    // forced dual link, and parameters without a sampling divider
    ASSERT_EQ(1, adc_property_set(adc_, 1, SII7181_LINK_DUAL));
    // hinterlace carries the sampling divider here; at 0 the link is still switched but the window
    // registers are left alone, which the write count shows.
    p.hinterlace = 0;
    long window = fpgaWrites(VI_HSTART);
    ASSERT_EQ(0, adc_setparameters(adc_, &p));
    EXPECT_EQ(0, linkSelect());
    EXPECT_EQ(window, fpgaWrites(VI_HSTART)) << "no window without a divider";
}

// ---- the harrier variant: link syncs on the bridge's GPIO input

struct Bridge {
    sii7181_model* chip;
};

// Accepts just a 4-byte read of the GPIO input in the bridge BAR; other reads raise a model fault
// and return all ones.
uint64_t bridgeRead(void* model, int bar, uint64_t offset, int width)
{
    auto* b = static_cast<Bridge*>(model);
    if (bar != HARRIER_BRIDGE_BAR || offset != HARRIER_GPIO_INPUT || width != 4) {
        ksim_model_fault("bridge: read of BAR %d 0x%llx", bar, (unsigned long long)offset);
        return ~0ull;
    }
    // The link syncs sit from bit 8 upwards, so both links active (3) read as 0x300.
    return uint64_t(sii7181_model_link_syncs(b->chip)) << 8;
}

void bridgeWrite(void*, int bar, uint64_t offset, int, uint64_t)
{
    ksim_model_fault("bridge: write to BAR %d 0x%llx", bar, (unsigned long long)offset);
}

const ksim_pci_ops kBridgeOps = { bridgeRead, bridgeWrite };
// Globals, because the bar hook is a plain function pointer and receives no fixture.
os_pci_bar* g_bridge_bar;
const board_type* g_family_type;

os_pci_bar* bridgeBar(board* b, int index)
{
    // Other indexes go to the family's own hook, so the card's normal BARs keep working.
    return index == HARRIER_BRIDGE_BAR ? g_bridge_bar : g_family_type->bar(b, index);
}

class HarrierDvi : public Dvi {
protected:
    void SetUp() override
    {
        Dvi::SetUp();
        if (HasFatalFailure())
            return;
        // the harrier's receiver reports its links to the bridge, not the FPGA
        sii7181_model_free(chip_);
        // Storing the new model in chip_ also hands it to the tear-down step registered by
        // Dvi::SetUp, so it needs none of its own.
        chip_ = sii7181_model_new(bus_, 0x3C, block(0), 0);
        bridge_.chip = chip_;
        ksim_pci_desc d{};
        d.vendor = 0x1234;
        d.device = 0x0001;
        d.bars[HARRIER_BRIDGE_BAR].size = 0x1000;
        d.ops = &kBridgeOps;
        d.model = &bridge_;
        fn_ = ksim_pci_add(&d);
        ASSERT_EQ(0, mt_pci_enable(ksim_pci_dev(fn_)));
        // os_pci_bar_map needs a board for the bridge function, which no driver probe provides
        // here.
        bridgeBoard_ = mt_fake_board(ksim_pci_dev(fn_));
        g_bridge_bar = os_pci_bar_map(bridgeBoard_, HARRIER_BRIDGE_BAR, 0);
        ASSERT_NE(nullptr, g_bridge_bar);
        g_family_type = board_->type;
        // Only a private copy gets the replaced bar hook; the family's own type stays as it was.
        harrierType_ = *board_->type;
        harrierType_.bar = bridgeBar;
        board_->type = &harrierType_;
        // Runs in dependency order: the original type goes back before the bridge BAR is unmapped,
        // and the function is destroyed last, after the fake board has dropped its device
        // reference.
        atTearDown([this] {
            board_->type = g_family_type;
            os_pci_bar_unmap(g_bridge_bar);
            mt_pci_disable(ksim_pci_dev(fn_));
            mt_fake_board_free(bridgeBoard_);
            ksim_pci_destroy(fn_);
        });
    }

    Bridge bridge_{};
    ksim_pci_function* fn_ = nullptr;
    board* bridgeBoard_ = nullptr;
    board_type harrierType_{};
};

TEST_F(HarrierDvi, LinkSyncsFromTheBridge)
{
    make(&adc_SiI7181_harrier_io_type);
    init();
    EXPECT_EQ(0u, harrier_Si7181_getsyncs(adc_->io));
    vga_params p{};
    // A nonzero width, so the 0 checked below shows that the failed measurement cleared the
    // record.
    p.width = 5;
    long restarts = fpgaWrites(VI_STATS);
    EXPECT_EQ(-ENOMEDIUM, adc_measure_mode(adc_, &p)) << "no link: a zeroed record";
    EXPECT_EQ(restarts + 2, fpgaWrites(VI_STATS)) << "3, then 0";
    EXPECT_EQ(0, p.width);

    struct {
        videoin_signal s;
        videoin_format f;
        uint32_t syncs;
        uint8_t select;
        int width;
    } cases[] = { { k2560x1600, dualLink(), 3, 0, 2560 }, { k1080p60, kSingle, 1, 2, 1920 } };
    for (auto& c : cases) {
        setSignal(c.s, c.f);
        settle();
        EXPECT_EQ(c.syncs, harrier_Si7181_getsyncs(adc_->io));
        vga_params q{};
        ASSERT_EQ(1, adc_measure_mode(adc_, &q)) << c.width;
        EXPECT_EQ(c.width, q.width);
        EXPECT_EQ(c.syncs, q.raw[ADC_DVI_SYNC]);
        EXPECT_EQ(c.select, linkSelect());
    }
    uint8_t record[ADC_DVI_TIMINGS_SIZE];
    // One byte less than a full record must be refused.
    EXPECT_EQ(-EINVAL, harrier_SiI7181_get_timings(adc_->io, record, ADC_DVI_TIMINGS_SIZE - 1));
}

} // namespace
