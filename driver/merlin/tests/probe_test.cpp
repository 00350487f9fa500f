// PCI probe and removal on simulated cards: the id table, claimed regions,
// bus mastering and DMA mask, interrupts on a shared line, fault injection
// at every step, and removal while files are open.
#include "merlin_fixture.h"
#include "testcard_regs.h"

#include <cstdio>
#include <cstring>
#include <set>

#include <merlin/board.h>

namespace {

// Standard bits of the PCI command register. The third works in the opposite sense to the others:
// when it is set, the function's legacy interrupt line is masked.
const uint16_t kCommandMemory = 0x2, kCommandMaster = 0x4, kCommandIntxDisable = 0x400;

// Tallies of one faultLoop() call, counting only the rounds in which a fault was really injected.
// Each such round adds to either survived or failed, with_fewer_grabbers is a subset of survived,
// and kinds gathers the fault kinds that were hit, so the caller can prove that none was missed.
struct FaultRun {
    std::set<unsigned> kinds;
    int survived = 0, with_fewer_grabbers = 0, failed = 0;
};

class Probe : public MerlinTest {
protected:
    void faultLoop(uint16_t device, long stride, int grabbers, FaultRun* run);
    // The base fixture is set up first, and then the module is loaded with logging raised, since
    // tests of this class look for the driver's own messages in the kernel log.
    void SetUp() override
    {
        MerlinTest::SetUp();
        load("loglevel=3");
    }
};

TEST_F(Probe, EveryIdOfTheTableIsBoundAnd4000DrivesAs3A00)
{
    struct {
        uint16_t device;
        uint32_t product;
    } ids[] = { { 0x3A00, 0x3A00 }, { 0x4000, 0x3A00 }, { 0x3B00, 0x3B00 }, { 0x3B10, 0x3B10 },
                { 0x3D00, 0x3D00 }, { 0x3E00, 0x3E00 }, { 0x3F00, 0x3F00 }, { 0x6000, 0x6000 } };
    // Each id gets a round of its own, ending in unplugAll(), so boardOf() and the product check
    // see one card at a time. The second row is the one where product and device differ: 0x4000
    // has to report 0x3A00.
    for (auto& id : ids) {
        testcard* c = plug(id.device);
        ASSERT_EQ(0, ksim_pci_probe_result(fn(c))) << std::hex << id.device;
        board* b = boardOf(c);
        ASSERT_TRUE(b);
        EXPECT_EQ(id.product, mt_board_product(b)) << std::hex << id.device;
        unplugAll();
    }
}

TEST_F(Probe, FunctionsTheTableDoesNotHoldAreLeftAlone)
{
    testcard_options other_vendor{};
    other_vendor.vendor = 0x1234;
    // The first two cards have the default vendor and a device id outside the table. The third has
    // a device id that is in the table but a foreign vendor, so it is left alone only if the
    // vendor is compared too.
    testcard* cards[] = { plug(0x3C00), plug(0x3A01), plug(0x3A00, 10, other_vendor) };
    for (testcard* c : cards) {
        EXPECT_EQ(1, ksim_pci_probe_result(fn(c))) << "no driver matched";
        EXPECT_FALSE(ksim_pci_region_owner(fn(c), 0));
        EXPECT_EQ(0, ksim_pci_enable_count(fn(c)));
    }
}

TEST_F(Probe, ABoundCardHasItsRegionsBusMasteringDmaMaskAndNodes)
{
    testcard* c = plug(0x3A00);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(c)));
    for (int bar : { 0, 4 }) {
        ASSERT_TRUE(ksim_pci_region_owner(fn(c), bar)) << "BAR" << bar;
        EXPECT_STREQ("merlin", ksim_pci_region_owner(fn(c), bar));
    }
    // The command register is read after the probe has finished, so it shows the final state:
    // memory decoding and bus mastering on, and the legacy interrupt let through.
    uint16_t cmd = ksim_pci_command(fn(c));
    EXPECT_TRUE(cmd & kCommandMemory);
    EXPECT_TRUE(cmd & kCommandMaster);
    EXPECT_FALSE(cmd & kCommandIntxDisable) << "unmasked once its interrupt is requested";
    EXPECT_EQ(~0ULL, ksim_pci_dma_mask(fn(c)));
    // This asks about the past and the next check about the present: the card ends with all its
    // interrupt sources enabled, but at no time may they have been enabled while the line was
    // still open to them.
    EXPECT_FALSE(testcard_enabled_unmasked(c)) << "the card was masked while it was brought up";
    EXPECT_EQ(TC_IRQ_ALL, testcard_enabled(c));

    board* b = boardOf(c);
    char serial[32];
    mt_board_serial(b, serial, sizeof serial);
    EXPECT_STREQ("SIM001000", serial);
    unsigned mode = 0;
    EXPECT_EQ(0, ksim_devnode_find("kestrel8", nullptr, &mode));
    // In octal, 020000 marks a character device and 0660 gives read and write to owner and group
    // only.
    EXPECT_EQ(020660u, mode);
    EXPECT_EQ(0, ksim_devnode_find("morvaneaudio9", nullptr, &mode));
    EXPECT_EQ(0, ksim_devnode_find("morvaneboard2", nullptr, &mode));

    std::string want = std::string("PCIe:") + ksim_pci_name(fn(c));
    char info[64];
    EXPECT_EQ(int(want.size()), mt_board_bus_info(b, info, sizeof info));
    EXPECT_EQ(want, info);
    // The result is the length without the terminator, negated when the buffer is too small. The
    // prefix "PCIe:" alone takes five of these eight bytes, which leaves room for two more
    // characters and the terminator.
    EXPECT_EQ(-int(want.size()), mt_board_bus_info(b, info, 8)) << "did not fit";
    ksim_irq_stats st;
    ksim_irq_stats_get(10, &st);
    EXPECT_EQ(1, st.actions);
}

TEST_F(Probe, AnIoBarWhereMemoryIsExpectedFailsTheProbe)
{
    testcard_options opt{};
    opt.bar0_io = 1;
    // The log position is taken before the card is plugged in, so the search below can only find a
    // message written by this probe.
    int from = ksim_printk_count();
    testcard* c = plug(0x3A00, 10, opt);
    EXPECT_EQ(-14, ksim_pci_probe_result(fn(c)));
    int at = ksim_printk_find("MRL: merlin resource mismatch for BAR0 (len=4096, flags=40101)\n", from);
    ASSERT_GE(at, 0);
    int level = 0;
    logLine(at, &level);
    EXPECT_EQ(2, level);
    EXPECT_FALSE(ksim_pci_region_owner(fn(c), 0));
    // The failed probe must also undo the enabling of the device, which is counted, so anything
    // but zero would mean an enable without its matching disable.
    EXPECT_EQ(0, ksim_pci_enable_count(fn(c)));
}

TEST_F(Probe, AFailedHardwareInitFailsTheProbe)
{
    testcard_options opt{};
    opt.fail_init = 1;
    testcard* c = plug(0x3B00, 10, opt);
    EXPECT_EQ(-14, ksim_pci_probe_result(fn(c)));
    EXPECT_EQ(0, ksim_pci_enable_count(fn(c)));
    // No device node may remain either, as user space could otherwise open a board whose probe had
    // failed.
    EXPECT_EQ(0, ksim_devnode_count());
}

// Every fallible call of a probe fails once in turn (for a card that
// downloads its FPGA, every 97th, the download having thousands): the
// probe either fails with -EFAULT from the allocation of the board on (the
// enable and region steps return their own errors) having unwound what it
// acquired, or, for the steps a card survives (the DMA mask, a node, a
// grabber that is left out), leaves a usable board; nothing is left behind
// after the unplug either way.
TEST_F(Probe, AFailureAtEveryStepUnwindsEverything)
{
    FaultRun run;
    // With a stride of 1 every step of this card's probe fails once. The 3 is the number of video
    // and audio grabbers a complete board has, below which a surviving board counts as reduced.
    faultLoop(0x3D00, 1, 3, &run);
    for (unsigned k : { KSIM_FAULT_ALLOC, KSIM_FAULT_REGION, KSIM_FAULT_IRQ, KSIM_FAULT_MAP, KSIM_FAULT_PCI_ENABLE })
        EXPECT_TRUE(run.kinds.count(k)) << "no step of kind " << k;
    EXPECT_GT(run.survived, 0);
    EXPECT_GT(run.with_fewer_grabbers, 0) << "a grabber that cannot be made is left out";
    FaultRun download;
    faultLoop(0x3A00, 97, 2, &download);
    // The rounds fail calls 1, 98, 195 and so on. More than 20 failures therefore means that at
    // least call 1 + 20 * 97 = 1941 was reached, which is well inside the download.
    EXPECT_GT(download.failed, 20) << "failures during the image download fail the probe";
}

// Loads the module with default parameters and adds readers for the driver's trace and for the
// per-handler statistics of a shared interrupt line.
class Interrupts : public MerlinTest {
protected:
    static std::string trace()
    {
        char buf[1024];
        mt_family_trace(buf, sizeof buf);
        return buf;
    }
    void SetUp() override
    {
        MerlinTest::SetUp();
        load();
    }
    // How often the handler at this position on the line claimed an interrupt as its own. calls()
    // below gives how often it was asked, so the difference is the number of times it declined. In
    // these tests the position follows the order in which the cards were plugged in.
    static long handled(int irq, int index)
    {
        long calls = 0, h = 0;
        ksim_irq_action_stats(irq, index, &calls, &h);
        return h;
    }
    static long calls(int irq, int index)
    {
        long c = 0, h = 0;
        ksim_irq_action_stats(irq, index, &c, &h);
        return c;
    }
};

TEST_F(Interrupts, OnASharedLineEachCardClaimsOnlyItsOwn)
{
    const int irq = 11;
    testcard* a = plug(0x3A00, irq);
    testcard* b = plug(0x3D00, irq);
    board* ba = boardOf(a);
    board* bb = boardOf(b);
    ASSERT_TRUE(ba && bb);

    testcard_raise(a, TC_IRQ_FRAME);
    ASSERT_TRUE(waitFor([&] { return mt_board_dpc_count(ba) == 1; }));
    // The deferred part runs inside the interrupt, so its count can reach 1 while the handler is
    // still running. Waiting for the line to go idle lets the handler return before its statistics
    // are read.
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    EXPECT_EQ(0u, testcard_pending(a)) << "acknowledged";
    EXPECT_EQ(1, mt_board_dpc_in_irq(ba)) << "the deferred part runs inside the interrupt";
    EXPECT_EQ(0u, mt_board_dpc_count(bb));
    EXPECT_EQ(1, handled(irq, 0));
    EXPECT_GE(calls(irq, 1), 1) << "the other card's handler was asked";
    EXPECT_EQ(0, handled(irq, 1)) << "and said it was not its interrupt";

    testcard_raise(b, TC_IRQ_AUDIO);
    ASSERT_TRUE(waitFor([&] { return mt_board_dpc_count(bb) == 1; }));
    // Both cards are raised back to back, so their interrupts may overlap on the line. Each board
    // must still reach a count of 2: one from its earlier interrupt and one from this pair.
    testcard_raise(a, TC_IRQ_FRAME);
    testcard_raise(b, TC_IRQ_FRAME);
    ASSERT_TRUE(waitFor([&] { return mt_board_dpc_count(ba) == 2 && mt_board_dpc_count(bb) == 2; }));
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    ksim_irq_stats st;
    ksim_irq_stats_get(irq, &st);
    EXPECT_EQ(0, st.unhandled);
    EXPECT_EQ(0, st.disabled);
}

TEST_F(Interrupts, ACardStaysMaskedUntilItsInterruptIsRequested)
{
    const int irq = 12;
    // This card puts a handler on the line before the second one arrives. An early interrupt from
    // the second card would be offered to this handler, declined, and counted as unhandled, which
    // is what the test looks for at the end.
    plug(0x3D00, irq);
    testcard_options opt{};
    opt.pending = TC_IRQ_FRAME; // interrupts as soon as it is enabled
    testcard* eager = plug(0x3A00, irq, opt);
    ASSERT_EQ(0, ksim_pci_probe_result(fn(eager)));
    EXPECT_FALSE(testcard_enabled_unmasked(eager));
    ASSERT_TRUE(waitFor([&] { return mt_board_dpc_count(boardOf(eager)) == 1; }));
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    ksim_irq_stats st;
    ksim_irq_stats_get(irq, &st);
    EXPECT_EQ(0, st.unhandled) << "no interrupt reached the line before its handler";
    EXPECT_EQ(0, st.disabled);
}

// Removing a card while its board node is open: the interrupt goes and
// the BARs are unmapped at once, the open file gets -ENODEV, and the board
// is released with the last close.
TEST_F(Interrupts, RemovalWhileOpenMasksFreesAndDefersTheRelease)
{
    const int irq = 13;
    testcard* a = plug(0x3A00, irq);
    // The second card keeps the line in use after the first has gone, so that an interrupt can
    // still arrive and show whether the removed card is touched.
    testcard* b = plug(0x3D00, irq);
    board* ba = boardOf(a);
    board* bb = boardOf(b);
    ksim_file* file = nullptr;
    ASSERT_EQ(0, ksim_open("morvaneboard2", 2, &file));
    EXPECT_EQ(3, mt_board_refcount(ba)) << "probe's, and the file's two (its object's and its own)";
    // -25 is -ENOTTY. The same request is sent again after the removal and must then give -ENODEV,
    // so the check for a removed board has to come before the request is looked at.
    EXPECT_EQ(-25, ksim_ioctl(file, 0x1234, 0)) << "an unknown request";
    mt_family_trace_clear();

    ksim_pci_unplug(fn(a));
    // The removal drops only the reference held by the probe: 3 becomes 2. The two that belong to
    // the file go with ksim_close(), and only then may the trace show the board being freed.
    EXPECT_EQ(2, mt_board_refcount(ba));
    EXPECT_EQ("", trace()) << "the board stays while the file is open";
    ksim_irq_stats st;
    ksim_irq_stats_get(irq, &st);
    EXPECT_EQ(1, st.actions) << "its interrupt is freed at once";
    EXPECT_TRUE(ksim_pci_command(fn(a)) & kCommandIntxDisable) << "masked";
    EXPECT_EQ(0, ksim_pci_mappings(fn(a))) << "BARs unmapped at once";
    EXPECT_FALSE(ksim_pci_region_owner(fn(a), 0));
    ksim_file* none = nullptr;
    EXPECT_EQ(-2, ksim_open("morvaneboard2", 2, &none)) << "the node is gone";
    EXPECT_EQ(-2, ksim_open("kestrel8", 2, &none));

    // The access log is emptied after the removal has done its own register work, so any entry
    // found later is an access to a card that is no longer there.
    ksim_pci_log_clear(fn(a));
    testcard_raise(b, TC_IRQ_FRAME);
    ASSERT_TRUE(waitFor([&] { return mt_board_dpc_count(bb) == 1; }));
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    EXPECT_EQ(0, ksim_pci_log_count(fn(a))) << "the shared handler never reads the removed card";

    EXPECT_EQ(-19, ksim_ioctl(file, 0x1234, 0)) << "the next ioctl of the open file";
    ksim_close(file);
    EXPECT_NE(std::string::npos, trace().find("family free")) << "the last close releases the board";
    EXPECT_EQ(0, ksim_pci_log_count(fn(a))) << "nor does the release";
}

TEST_F(Interrupts, EachOpenFileHoldsABoardReference)
{
    testcard* a = plug(0x3A00, 15);
    ksim_file *first = nullptr, *second = nullptr, *none = nullptr;
    ASSERT_EQ(0, ksim_open("kestrel8", 0, &first));
    // The kernel packs a device number as the major shifted left by 20 bits, or-ed with the minor.
    // This opens minor 0 by number instead of by name and must reach the same board.
    ASSERT_EQ(0, ksim_open_devt(uint32_t(mt_module_major()) << 20 | 0, 0, &second)) << "the same node, twice";
    EXPECT_EQ(5, mt_board_refcount(boardOf(a))) << "two for each file: its object's and its own";
    ksim_close(second);
    EXPECT_EQ(3, mt_board_refcount(boardOf(a)));
    ksim_close(first);
    EXPECT_EQ(1, mt_board_refcount(boardOf(a)));
    // The module was loaded without a log level here, so it is raised at run time before the
    // message of the failed open is looked for.
    ASSERT_EQ(0, ksim_param_set("merlin", "loglevel", "3"));
    int from = ksim_printk_count();
    EXPECT_EQ(-2, ksim_open_devt(uint32_t(mt_module_major()) << 20 | 200, 0, &none)) << "no node at that minor";
    EXPECT_TRUE(logged("MRL: merlin open(200) ERROR\n", from));
}

// Plugs in a card again and again, making the n-th fallible call of the probe fail, with n growing
// by stride. The loop needs no step count: once n is beyond the last call the fault is not hit,
// the probe must succeed, and the loop ends.
void Probe::faultLoop(uint16_t device, long stride, int grabbers, FaultRun* run)
{
    for (long n = 1;; n += stride) {
        ksim_counts before;
        ksim_counts_get(&before);
        int from = ksim_printk_count();
        ksim_fault_arm(KSIM_FAULT_ALL, n);
        testcard* c = plug(device, 14);
        unsigned kind = 0;
        char what[64] = "";
        // Whether the fault was hit, and where, is read before disarming. Disarming comes before
        // any check or unplug, so that a fault still pending cannot strike the clean-up.
        bool hit = ksim_fault_hit(&kind, what, sizeof what);
        ksim_fault_disarm();
        int rc = ksim_pci_probe_result(fn(c));
        if (!hit) {
            EXPECT_EQ(0, rc);
            // Guards against a loop that ends at once because the injection never took effect,
            // which would otherwise pass without having tested anything.
            EXPECT_GT(n, 10) << "a probe has more steps than that";
            unplugAll();
            break;
        }
        run->kinds.insert(kind);
        if (rc == 0) {
            board* b = boardOf(c);
            run->survived++;
            EXPECT_FALSE(mt_board_status(b) & 0x2) << "step " << n << ": " << what;
            if (b->video_count + b->audio_count < grabbers)
                run->with_fewer_grabbers++;
        } else {
            run->failed++;
            // The name of the failed call selects the expected error: -5 (-EIO) for enabling the
            // device, -16 (-EBUSY) for claiming a region, and -14 (-EFAULT) for all later steps,
            // whatever their own error was.
            int want = std::strcmp(what, "pci_enable_device") == 0 ? -5
                       : std::strcmp(what, "request_region") == 0  ? -16
                                                                   : -14;
            EXPECT_EQ(want, rc) << "step " << n << ": " << what;
            EXPECT_FALSE(ksim_pci_bound(fn(c)));
            EXPECT_EQ(0, ksim_pci_enable_count(fn(c))) << what;
            // The log keeps the cause that the return value hides: requesting the interrupt fails
            // with -12 (-ENOMEM), while the probe itself returns -14.
            if (kind == KSIM_FAULT_IRQ) {
                EXPECT_TRUE(logged("MRL: merlin request interrupt 14 failed: -12\n", from));
            }
        }
        unplugAll();
        // The resource counts are compared only after the unplug, so the same check covers both
        // outcomes: what a failed probe unwound itself and what removal released for a card that
        // survived.
        ksim_counts after;
        ksim_counts_get(&after);
        char diff[512];
        EXPECT_EQ(0, ksim_counts_diff(&before, &after, diff, sizeof diff)) << "step " << n << " (" << what << "): " << diff;
    }
}

} // namespace
