// The Gen2 FPGA flash upgrade: the controller's line words, the flash set-up
// and programming on the bench over the FPGA model with its configuration
// flash, and the upgrade of an outdated Gen2 card through its board node:
// progress, the image in the flash, the reload and a re-probe, a second
// start while running and after the end, refusals, a flash that does not
// answer, and stopping on release and on removal.
#include "gen2_fixture.h"
#include "gen2card.h"
#include "gen2flash.h"

#include <merlin/board.h>
#include <merlin/fakeio.h>
#include <merlin/fpga.h>
#include <kestrel_ioctl.h>
#include <linux/capability.h>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Image addresses in these tests are offsets from this base, 0x400000. A driver counter of
// 0x10000, for example, means flash address 0x410000.
constexpr uint32_t kBase = GEN2FLASH_IMAGE_BASE;
// The outdated word is the larger of the two (…91 against …90), and a card carrying it still has
// to come up as needing an upgrade.
constexpr uint32_t kLannerOutdated = 0x02549491, kLannerVersion = 0x02549490;

// A linear congruential generator, so the same length and seed give the same bytes on each run.
// Bits 16 to 23 are taken because the lowest bits of such a generator repeat after short periods.
std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = uint8_t(seed >> 16);
    }
    return v;
}

// Reads the model's memory directly, not through the driver, so a mistake in the driver's own read
// path cannot hide a wrong write.
std::vector<uint8_t> flashBytes(gen2flash* f, uint32_t address, size_t n)
{
    std::vector<uint8_t> v(n);
    gen2flash_read(f, address, v.data(), n);
    return v;
}

gen2flash_stats statsOf(gen2flash* f)
{
    gen2flash_stats s{};
    gen2flash_get_stats(f, &s);
    return s;
}

// ---- the controller's line words

TEST(Gen2Spi, MessagesWrapIntoTheLineWordsOfTheCommands)
{
    struct Case {
        const char* what;
        uint8_t byte0;
        uint32_t words[4];
    } cases[] = {
        { "quad status read", 0x05, { 0x40000000, 0, 0x40000000, 0 } },
        { "quad write enable", 0x06, { 0, 0x40000000, 0x40000000, 0 } },
        { "all lines high", 0xFF, { 0xC0000000, 0xC0000000, 0xC0000000, 0xC0000000 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t m[16] = { c.byte0 };
        uint32_t w[4];
        gen2_spi4x_wrap_4x(m, w);
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(c.words[j], w[j]) << "line " << j;
    }
    // byte i on clocks 2i and 2i + 1: the last byte's low nibble is bit 0
    uint8_t m[16] = {};
    m[15] = 0x01;
    uint32_t w[4];
    gen2_spi4x_wrap_4x(m, w);
    EXPECT_EQ(1u, w[0]);
    // A round trip alone would also pass if wrap and unwrap shared one wrong bit order; the fixed
    // words above pin the order itself.
    std::vector<uint8_t> all = bytes(16, 7), back(16);
    gen2_spi4x_wrap_4x(all.data(), w);
    gen2_spi4x_unwrap_4x(w, back.data());
    EXPECT_EQ(all, back);
}

// ---- on the bench: the FPGA model with the flash behind its controller

class Gen2FlashBench : public Gen2Test {
protected:
    void SetUp() override
    {
        Gen2Test::SetUp();
        attach({});
    }
    void TearDown() override
    {
        // The flash is still attached to the FPGA model during the fixture's tear-down, so it is
        // freed only afterwards.
        Gen2Test::TearDown();
        gen2flash_free(flash_);
    }
    // Puts a new flash, with fresh contents and counters, behind the controller. The new one is
    // attached before the old one is freed, so the FPGA model is not left pointing at freed
    // memory. On the first call, from SetUp, the old pointer is null.
    void attach(const gen2flash_options& o)
    {
        gen2flash* old = flash_;
        flash_ = gen2flash_new(&o);
        gen2flash_attach(flash_, fpga_);
        gen2flash_free(old);
    }
    int setup() { return underIoLock(board_, [&] { return gen2_spi4x_setup(board_); }); }
    // The counter goes in as the offset from the image base at which to write and comes back
    // advanced by the data's length, so successive calls continue one another.
    int flash(const std::vector<uint8_t>& data, uint32_t* counter)
    {
        return underIoLock(board_, [&] { return gen2_spi4x_flash(board_, data.data(), uint32_t(data.size()), counter); });
    }
    std::vector<gen2flash_op> ops()
    {
        // The log is cumulative over the life of the attached flash. The size is capped at the
        // buffer's 256 entries, so a larger count cannot add zeroed entries that look like
        // operations.
        std::vector<gen2flash_op> v(256);
        long n = gen2flash_ops(flash_, v.data(), long(v.size()));
        v.resize(size_t(n < 256 ? n : 256));
        return v;
    }
    gen2flash* flash_ = nullptr;
};

TEST_F(Gen2FlashBench, SetupSwitchesASingleLineFlashToQuadOnlyWhenItMustAndChecksTheId)
{
    struct Case {
        const char* what;
        int quad;
        uint8_t id[3];
        int rc;
        // The switch to quad comes before the id is compared, so the refused flash has its one
        // configuration write too; a flash already in quad must get none.
        long config_writes;
        const char* line;
    } cases[] = {
        { "one line: switched", 0, {}, 0, 1, nullptr },
        { "already quad: no configuration write", 1, {}, 0, 0, nullptr },
        { "another maker", 0, { 0xC2, 0x20, 0x18 }, -ENXIO, 1,
          "gen2_spi4xsetup compare failed! (received=C22018)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gen2flash_options o{};
        o.quad = c.quad;
        std::memcpy(o.id, c.id, 3);
        // A new flash for each case lets the counters below be compared as absolute numbers.
        attach(o);
        ksim_printk_clear();
        EXPECT_EQ(c.rc, setup());
        gen2flash_stats s = statsOf(flash_);
        EXPECT_EQ(c.config_writes, s.config_writes);
        EXPECT_EQ(1, s.quad);
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
        // Set-up may change the flash's mode but not its contents, and must not send a write that
        // the flash ignores.
        EXPECT_EQ(0, s.erases + s.programs + s.ignored);
    }
}

// Data goes out in 8-byte pieces, and a sector is erased when the counter stands at its start. 21
// bytes from 0 give one erase and pieces at +0, +8 and +16, the last holding 5 bytes and 3 of
// padding.
TEST_F(Gen2FlashBench, ProgrammingErasesEachSectorFirstAndPadsTheLastPiece)
{
    ASSERT_EQ(0, setup());
    // the first write of an upgrade: its sector is erased before programming
    std::vector<uint8_t> head = bytes(21, 1);
    uint32_t counter = 0;
    ASSERT_EQ(0, flash(head, &counter));
    EXPECT_EQ(21u, counter) << "the counter takes the real length";
    std::vector<gen2flash_op> o = ops();
    ASSERT_EQ(4u, o.size());
    EXPECT_EQ('E', o[0].kind);
    EXPECT_EQ(kBase, o[0].address);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ('P', o[1 + i].kind);
        EXPECT_EQ(kBase + 8 * uint32_t(i), o[1 + i].address);
    }
    std::vector<uint8_t> want = head;
    // 0xFF is what an erased NOR flash reads as, so programming it leaves the padding bytes as the
    // erase left them.
    want.resize(24, 0xFF);
    EXPECT_EQ(want, flashBytes(flash_, kBase, 24)) << "the short last piece is filled with 0xFF";

    // across the next sector boundary the erase comes at 0x410000
    std::vector<uint8_t> across = bytes(32, 2);
    // 16 bytes short of the sector's end: two pieces finish the sector erased by the first call,
    // then the counter reaches 0x10000, which calls for an erase before the other two.
    counter = 0xFFF0;
    ASSERT_EQ(0, flash(across, &counter));
    o = ops();
    std::string kinds;
    // The first four operations belong to the call above. Of the new ones, entries 4 and 5 are the
    // pieces before the boundary, 6 is the erase and 7 the first piece after it.
    for (size_t i = 4; i < o.size(); i++)
        kinds += o[i].kind;
    EXPECT_EQ("PPEPP", kinds);
    EXPECT_EQ(kBase + 0x10000, o[6].address);
    EXPECT_EQ(kBase + 0x10000, o[7].address);
    EXPECT_EQ(across, flashBytes(flash_, kBase + 0xFFF0, 32));
    gen2flash_stats s = statsOf(flash_);
    EXPECT_EQ(0, s.ignored) << "every erase and program had its write enable";
}

// The model's own guards, which every other test relies on to find a
// driver writing where it must not or not waiting for the flash.
TEST_F(Gen2FlashBench, TheFlashFlagsWritesBelowTheImageAndCommandsWhileBusy)
{
    gen2flash_options slow{};
    slow.erase_ns = 1500000000; // still erasing at the next command
    attach(slow);
    // The 1.5 s erase has to outlast the commands that follow, so the clock is kept at its base
    // rate.
    ksim_clock_set_rate(1);
    ASSERT_EQ(0, setup());
    // Builds a sector erase by hand: opcode 0xD8, then the 24-bit address, high byte first, so
    // kBase gives D8 40 00 00. Four bytes take eight clocks, the top eight bits of each line word,
    // which are the bits set in the last argument of the send.
    auto erase = [&](uint32_t address) {
        uint8_t m[16] = { 0xD8, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address) };
        uint32_t w[4];
        gen2_spi4x_wrap_4x(m, w);
        return underIoLock(board_, [&] {
            // The flash drops an erase that has no write enable before it, and the enable holds
            // for one operation, so it is sent anew on each call.
            int rc = gen2_spi4x_set_writeenable(board_);
            return rc ? rc : gen2_spi4x_send(board_, w, 0x00FFFFFF, 0xFF000000);
        });
    };
    // The sector just under the image, 0x400000 - 0x10000. The send still returns 0; only the
    // model's report and the unchanged erase count show that it was turned down.
    ASSERT_EQ(0, erase(0x3F0000));
    EXPECT_EQ(1, takeReports("below the image"));
    EXPECT_EQ(0, statsOf(flash_).erases);

    ASSERT_EQ(0, erase(kBase));
    EXPECT_EQ(1, statsOf(flash_).erases);
    // Here 0 means "not idle yet", not success.
    EXPECT_EQ(0, underIoLock(board_, [&] { return gen2_spi4x_check_idle(board_); })) << "erasing";
    // The line words of opcode 0x06, as in the table of the first test, sent without waiting for
    // the erase to end.
    uint32_t wren[4] = { 0, 0x40000000, 0x40000000, 0 };
    underIoLock(board_, [&] { return gen2_spi4x_send(board_, wren, 0x30000000, 0xC0000000); });
    EXPECT_EQ(1, takeReports("while busy"));
}

TEST_F(Gen2FlashBench, TheConfigurationPortSequencesAreRecognised)
{
    underIoLock(board_, [&] {
        gen2_icap_disable_watchdog(board_);
        return 0;
    });
    EXPECT_EQ(1, statsOf(flash_).watchdog_offs);
    // The two port sequences must be told apart: switching the watchdog off may not count as a
    // reload.
    EXPECT_EQ(0, statsOf(flash_).reconfigures);
    underIoLock(board_, [&] {
        gen2_icap_fpga_reconfigure(board_);
        return 0;
    });
    EXPECT_EQ(1, statsOf(flash_).reconfigures);
    EXPECT_EQ(0x02549490u, gen2fpga_version(fpga_)) << "nothing at 0x400000: the design stays";
}

// ---- an outdated Gen2 card through its board node

class NodeFile {
public:
    explicit NodeFile(const char* name) { rc_ = ksim_open(name, 2, &file_); }
    ~NodeFile() { close(); }
    // May be called more than once: the pointer is cleared, so the destructor does nothing after
    // an explicit close or a failed open.
    void close()
    {
        if (file_)
            ksim_close(file_);
        file_ = nullptr;
    }
    int rc() const { return rc_; }
    long ioctl(unsigned cmd, void* arg) const { return ksim_ioctl(file_, cmd, (unsigned long)arg); }

private:
    ksim_file* file_ = nullptr;
    int rc_;
};

struct CardDeleter {
    void operator()(gen2card* c) const { gen2card_destroy(c); }
};

// The inflated image the driver carries: what the download passes on.
std::vector<uint8_t> lannerImage()
{
    std::ifstream in(std::string(MERLIN_FIRMWARE_DIR) + "/lanner.bin", std::ios::binary);
    std::vector<uint8_t> z((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Room for 8 MiB. uncompress takes the capacity in n and returns the real size there; a
    // missing file, damaged data or a larger image gives an empty vector, which the caller's size
    // check catches.
    std::vector<uint8_t> out(8u << 20);
    uLongf n = out.size();
    if (z.empty() || uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK)
        return {};
    out.resize(n);
    return out;
}

class Gen2Upgrade : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        // Speeds up the simulated clock so that the flash's waits do not take their full time;
        // TearDown sets it back to 1.
        ksim_clock_set_rate(20);
        ASSERT_EQ(0, ksim_module_load("merlin", "loglevel=3"));
    }
    void TearDown() override
    {
        // A test that ends early may leave the capabilities lowered, so they are restored first.
        // The node is closed before its card goes, and the small image is freed only after the
        // card, because the board's firmware pointer may still refer to it. Leaks are counted once
        // the module is unloaded.
        ksim_task_set_caps(~0ULL);
        node_.reset();
        card_.reset();
        fpga_firmware_free(small_);
        EXPECT_EQ(0, ksim_module_unload("merlin"));
        ksim_clock_set_rate(1);
        EXPECT_EQ("", leaks()) << "left behind by the module";
        KsimTest::TearDown();
    }
    // A failed ASSERT in here returns from this helper only; the calling test goes on.
    void make(const gen2flash_options* flash = nullptr)
    {
        gen2card_options o{};
        o.device = 0x3E00;
        o.irq = 11;
        o.serial = 4242;
        o.fpga_version = kLannerOutdated;
        o.probe = 1;
        o.flash = flash;
        card_.reset(gen2card_create(&o));
        ASSERT_NE(nullptr, card_);
        findBoard();
        node_ = std::make_unique<NodeFile>("morvaneboard6");
        ASSERT_EQ(0, node_->rc());
    }
    // Has to run again after each reload of the module: b_ and ext_ point into the board of the
    // earlier probe and are stale after it.
    void findBoard()
    {
        b_ = mt_board_of(ksim_pci_dev(gen2card_function(card_.get())));
        ASSERT_NE(nullptr, b_);
        ext_ = gen2_ext_of(b_);
    }
    // A small image in place of the family's: stored, of any length.
    void useImage(const std::vector<uint8_t>& data)
    {
        small_ = fpga_firmware_alloc(data.data(), uint32_t(data.size()), FPGA_COMPRESSION_NONE);
        ASSERT_NE(nullptr, small_);
        // The progress total comes from image_size, which for a stored image is simply the length
        // of the data.
        small_->image_size = uint32_t(data.size());
        ext_->firmware = small_;
    }
    long start()
    {
        uint32_t v = 0xDEAD;
        return node_->ioctl(KESTREL_IOC_UPGRADE_START, &v);
    }
    KestrelUpgradeProgress progress()
    {
        KestrelUpgradeProgress p{};
        EXPECT_EQ(0, node_->ioctl(KESTREL_IOC_UPGRADE_PROGRESS, &p));
        return p;
    }
    // Progress until the status leaves "running"; the bytes written seen.
    KestrelUpgradeProgress untilEnd(std::vector<uint32_t>* seen = nullptr)
    {
        KestrelUpgradeProgress p{};
        // The result of the wait is not needed: after a timeout p still says "running", and the
        // caller's check of the status fails.
        waitFor(
            [&] {
                p = progress();
                if (seen && (seen->empty() || seen->back() != p.written))
                    seen->push_back(p.written);
                return !(p.status & BOARD_STATUS_UPGRADE_RUNNING);
            },
            600000);
        return p;
    }
    gen2flash* flash() { return gen2card_flash(card_.get()); }
    // Looks at the thread's exit event without collecting the thread. False also when there is no
    // thread, so it cannot be used once the thread has been collected.
    bool threadEnded() { return ext_->upgrade_thread && os_event_is_set(driver_thread_exit_event(ext_->upgrade_thread)); }

    std::unique_ptr<gen2card, CardDeleter> card_;
    std::unique_ptr<NodeFile> node_;
    board* b_ = nullptr;
    gen2_ext* ext_ = nullptr;
    fpga_firmware* small_ = nullptr;
};

TEST_F(Gen2Upgrade, AnOutdatedCardIsFlashedWithTheImageAndComesUpWithItAfterAReprobe)
{
    make();
    EXPECT_EQ(BOARD_STATUS_UPGRADE_REQUIRED, b_->status);
    EXPECT_TRUE(fake_image_io_is(b_->io));
    EXPECT_EQ(1, statsOf(flash()).watchdog_offs) << "switched off at the set-up";
    const uint32_t total = ext_->firmware->image_size;
    std::vector<uint8_t> image = lannerImage();
    // Guards the comparison further down, and fails here if the image could not be read or
    // inflated.
    ASSERT_EQ(total, image.size());

    // the start needs CAP_SYS_ADMIN
    ksim_task_set_caps(~(1ULL << CAP_SYS_ADMIN));
    EXPECT_EQ(-EPERM, start());
    // The refusal has to come before a thread is created.
    EXPECT_EQ(nullptr, ext_->upgrade_thread);
    ksim_task_set_caps(~0ULL);

    ASSERT_EQ(0, start());
    EXPECT_EQ(-EBUSY, start()) << "a second start while the thread runs";
    EXPECT_EQ(BOARD_STATUS_UPGRADE_RUNNING, progress().status);
    std::vector<uint32_t> seen;
    KestrelUpgradeProgress end = untilEnd(&seen);
    EXPECT_EQ(BOARD_STATUS_UPGRADE_DONE, end.status);
    EXPECT_EQ(total, end.written);
    EXPECT_EQ(total, end.total);
    // More than the first and last values: the count must be seen moving in between.
    ASSERT_GT(seen.size(), 2u);
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_LT(seen[i - 1], seen[i]);
        if (seen[i] != total) {
            // Steps are whole 8-byte pieces; only the final count, the image's real length, may be
            // no multiple of 8.
            EXPECT_EQ(0u, seen[i] % 8) << seen[i];
        }
    }
    EXPECT_TRUE(flashBytes(flash(), kBase, total) == image) << "the flash holds the image at 0x400000";
    gen2flash_stats s = statsOf(flash());
    // Both counts round up: 0x10001 bytes would need 2 sectors, and 21 bytes 3 pieces.
    EXPECT_EQ(long((total + 0xFFFF) / 0x10000), s.erases);
    EXPECT_EQ(long((total + 7) / 8), s.programs);
    EXPECT_EQ(2, s.watchdog_offs) << "and again by the thread";
    EXPECT_EQ(1, s.reconfigures);
    EXPECT_EQ(1u, ext_->fpga_absent) << "the reloaded FPGA is left alone";
    EXPECT_EQ(kLannerVersion, gen2fpga_version(gen2card_fpga(card_.get())));

    // removed and probed again: the new design without the placeholder
    node_.reset();
    ASSERT_EQ(0, ksim_module_unload("merlin"));
    ASSERT_EQ(0, ksim_module_load("merlin", "loglevel=3"));
    findBoard();
    EXPECT_EQ(0u, b_->status);
    EXPECT_FALSE(fake_image_io_is(b_->io));
    EXPECT_EQ(0u, ext_->fpga_absent);
    EXPECT_TRUE(logged("FPGA Version driver=0x02549490 fpga=0x02549490 (ok)"));
}

TEST_F(Gen2Upgrade, AFinishedUpgradeIsCollectedByTheNextStartWhichBeginsAgain)
{
    // an erase long enough to find the first thread running
    gen2flash_options slow{};
    slow.erase_ns = 1500000000;
    make(&slow);
    // 8005 bytes make 1000 full pieces and one of 5 bytes, and stay within one sector, so each run
    // costs one erase and 1001 programs.
    std::vector<uint8_t> image = bytes(8 * 1000 + 5, 3);
    useImage(image);

    ASSERT_EQ(0, start());
    EXPECT_EQ(-EBUSY, start());
    // Waits on the exit event rather than on progress(), because asking for progress would collect
    // the thread and the next start would have nothing left to collect.
    ASSERT_TRUE(waitFor([&] { return threadEnded(); }, 600000));
    EXPECT_EQ(BOARD_STATUS_UPGRADE_RUNNING, b_->status) << "not collected yet";
    ASSERT_EQ(0, start()) << "collects the thread and starts another";
    EXPECT_EQ(BOARD_STATUS_UPGRADE_RUNNING, b_->status);
    KestrelUpgradeProgress end = untilEnd();
    EXPECT_EQ(BOARD_STATUS_UPGRADE_DONE, end.status);
    EXPECT_EQ(uint32_t(image.size()), end.written) << "the exact size, not the padded one";
    EXPECT_EQ(uint32_t(image.size()), end.total);
    std::vector<uint8_t> want = image;
    want.resize(8 * 1001, 0xFF);
    EXPECT_EQ(want, flashBytes(flash(), kBase, want.size()));
    gen2flash_stats s = statsOf(flash());
    EXPECT_EQ(2, s.erases) << "each run erased the sector at 0x400000";
    EXPECT_EQ(2 * 1001, s.programs);
    EXPECT_EQ(2, s.reconfigures);
}

TEST_F(Gen2Upgrade, AFlashThatNeverAnswersOrNoThreadFailsTheUpgrade)
{
    gen2flash_options other{};
    other.id[0] = 0xC2;
    other.id[1] = 0x20;
    other.id[2] = 0x18;
    make(&other);
    // The start succeeds even so: the id is checked by the thread, and the mismatch shows only in
    // the progress.
    ASSERT_EQ(0, start());
    KestrelUpgradeProgress end = untilEnd();
    EXPECT_EQ(BOARD_STATUS_UPGRADE_FAILED, end.status);
    EXPECT_EQ(0u, end.written);
    EXPECT_TRUE(logged("gen2_spi4xsetup compare failed! (received=C22018)"));
    gen2flash_stats s = statsOf(flash());
    EXPECT_EQ(0, s.erases + s.programs);
    EXPECT_EQ(0, s.reconfigures) << "the FPGA keeps its design";
    EXPECT_EQ(0u, ext_->fpga_absent);

    // Makes the next thread creation fail. The start gets that far because an earlier failed
    // upgrade does not bar a new one.
    ksim_fault_arm(KSIM_FAULT_THREAD, 1);
    EXPECT_EQ(-EFAULT, start());
    ksim_fault_disarm();
    EXPECT_TRUE(logged("Failed to create Gen2 upgrade thread"));
    EXPECT_EQ(BOARD_STATUS_UPGRADE_FAILED, progress().status);
    EXPECT_EQ(nullptr, ext_->upgrade_thread);
}

// A controller that stays busy in the middle of the upgrade fails it after
// one wait of its own, not one for every test of the flash's idle state.
TEST_F(Gen2Upgrade, AControllerThatStaysBusyFailsTheUpgradeWithinAWait)
{
    make();
    ASSERT_EQ(0, start());
    ASSERT_TRUE(waitFor([&] { return progress().written >= 4096; }, 600000));
    // Drops the lines logged so far, so that the count below covers only what the jam causes.
    ksim_printk_clear();
    gen2flash_jam(flash());
    KestrelUpgradeProgress end = untilEnd();
    EXPECT_EQ(BOARD_STATUS_UPGRADE_FAILED, end.status);
    // A wait's give-up line and those of the steps it ends, not one a retry.
    EXPECT_LE(ksim_printk_count(), 8);
    EXPECT_GE(ksim_printk_find("failed!", 0), 0);
    // A partly written image must not be loaded into the FPGA.
    EXPECT_EQ(0, statsOf(flash()).reconfigures);
}

// The thread looks at its stop request between packets: release and
// removal wait only for the packet in flight.
TEST_F(Gen2Upgrade, AStopRequestEndsTheUpgradeBetweenPackets)
{
    make();
    const uint32_t total = ext_->firmware->image_size;
    ASSERT_EQ(0, start());
    ASSERT_TRUE(waitFor([&] { return progress().written >= 4096; }, 600000));
    // Returns with the thread gone, so the fields below can be read without a race against it.
    gen2_upgrade_stop(ext_);
    EXPECT_EQ(nullptr, ext_->upgrade_thread);
    EXPECT_EQ(uint32_t(BOARD_STATUS_UPGRADE_FAILED), ext_->upgrade_state);
    uint64_t programmed = statsOf(flash()).programmed;
    // Far below the full image, which shows that the thread was stopped and did not simply finish.
    EXPECT_LT(programmed, total / 4);
    // 512 bytes are 64 pieces of 8; a remainder would mean a stop in the middle of a packet.
    EXPECT_EQ(0u, ext_->upgrade_done_bytes % 512) << "whole packets";
    EXPECT_EQ(0, statsOf(flash()).reconfigures);
}

TEST_F(Gen2Upgrade, ACardRemovedDuringTheUpgradeStopsIt)
{
    make();
    const uint32_t total = ext_->firmware->image_size;
    ASSERT_EQ(0, start());
    ASSERT_TRUE(waitFor([&] { return progress().written >= 4096; }, 600000));
    node_->close();
    ksim_pci_unplug(gen2card_function(card_.get())); // returns once the board is released
    // The flash belongs to the card model, which card_ still holds, so its counters can be read
    // after the removal; b_ and ext_ must not be used any more.
    uint64_t programmed = statsOf(flash()).programmed;
    EXPECT_LT(programmed, total / 4);
    EXPECT_EQ(0, statsOf(flash()).reconfigures);
    // Gives a thread that had survived the release time to program more, which the unchanged count
    // would then reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(programmed, statsOf(flash()).programmed) << "nothing writes after the release";
}

} // namespace
