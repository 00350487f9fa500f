// The board io's dispatch: defaults of absent operations, waiters, the
// error recovery of image reads, the default reads over line-by-line
// delivery and the default capture-engine reset.
#include "ksim_gtest.h"
#include "shim.h"

#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/grab_io.h>
#include <merlin/grab_protocol.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An io whose operations the tests set, over a fake board with one video
// grabber and its protocol.
struct TestIo {
    // The tests fill in the operations of this type one by one. An operation left null makes the
    // call under test fall back to its default.
    grab_io io{};
    grab_io_type type{};
    int resets = 0;
    int waits = 0, wait_timeout = 0, waiter_frees = 0;
    // When not zero, this is what deliverLines returns in place of the byte count, after the lines
    // have been delivered all the same.
    int lines_result = 0;
    // What failingLines returns, be it a negative error or a positive count.
    int lines_error = 0;
    std::vector<std::string> lines;
    bool progress_in_irq = false;
};

// The operations are plain function pointers and cannot capture the fixture, so they reach the
// running test's state through this pointer, which SetUp sets.
TestIo* g_io;

class GrabIo : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        g_io = &t_;
        t_.type.name = "TEST";
        // Io, type and board are linked in both directions here: calls that take a grabber find
        // the io through its board, and calls that take the io find the board through it.
        t_.io.type = &t_.type;
        b_ = mt_fake_board(nullptr);
        t_.io.board = b_;
        b_->io = &t_.io;
        g_ = new pci_vgrabber{};
        g_->base.base.board = b_;
        // The default reads lock their copying with the protocol's spinlock, so it has to exist
        // before a test reads an image.
        protocol_.spinlock = os_spinlock_create();
        g_->base.protocol = &protocol_;
        ksim_counts_get(&before_);
    }
    void TearDown() override
    {
        os_spinlock_delete(protocol_.spinlock);
        // The io is a member of the fixture and not an allocation, so it is detached before the
        // board is freed.
        b_->io = nullptr;
        mt_fake_board_free(b_);
        delete g_;
        KsimTest::TearDown();
    }
    vgrabber* vg() { return &g_->base; }
    grabber* gr() { return &g_->base.base; }

    TestIo t_;
    board* b_ = nullptr;
    pci_vgrabber* g_ = nullptr;
    grab_protocol protocol_{};
};

TEST_F(GrabIo, AbsentOperationsGiveTheirDefaults)
{
    EXPECT_EQ(1, grab_io_can_grab_frame(gr(), nullptr));
    // the time of the call
    const int64_t before = os_get_time();
    const int64_t stamp = grab_io_get_timestamp(gr(), nullptr);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, os_get_time());
    uint32_t rect[4] = { 1, 2, 3, 4 };
    EXPECT_EQ(0, grab_io_get_grab_rect(vg(), rect, 0x100));
    EXPECT_EQ(4u, rect[3]) << "unchanged";
    EXPECT_EQ(0, grab_io_image_reset(vg()));
    EXPECT_FALSE(grab_io_image_wait_start(vg(), 10));
    // The clock is read around both waits because a missing wait operation has to time out
    // immediately. The bound of 100 ms lies well below the 500 ms that a timeout of 0 stands for
    // once there is a waiter.
    int64_t v0 = ksim_clock_ns();
    EXPECT_EQ(-110, grab_io_image_wait(vg(), 0));
    EXPECT_EQ(-110, grab_io_audio_wait(gr(), 0, nullptr));
    EXPECT_LT(ksim_clock_ns() - v0, 100000000LL) << "at once";
    EXPECT_EQ(-22, grab_io_audio_reset(gr(), 1, nullptr));
    EXPECT_EQ(-22, grab_io_audio_pages_ready(gr(), nullptr));
    EXPECT_EQ(-22, grab_io_audio_read(gr(), nullptr, nullptr));
    uint8_t buf[8];
    EXPECT_EQ(-22, grab_io_read_image_kernel(vg(), &vg()->params, 0x100, buf, 8));
    EXPECT_EQ(-22, grab_io_read_image_user(vg(), &vg()->params, 0x100, buf, 8));
    EXPECT_EQ(-22, grab_io_read_image_lines(vg(), &vg()->params, 0x100, nullptr, nullptr, nullptr));
    EXPECT_EQ(4096u, grab_io_max_transfer_size(&t_.io));
    EXPECT_EQ(0u, grab_io_align(&t_.io));
    EXPECT_EQ(-22, grab_io_eeprom_access(&t_.io, 0, 0, buf, 1, 1));
    EXPECT_EQ(-22, grab_io_sendps2(&t_.io, buf));
    EXPECT_EQ(-22, grab_io_set_outputs(&t_.io, 0, 0));
    EXPECT_EQ(0, grab_io_fpga_autoload(&t_.io));
    EXPECT_EQ(0, grab_io_fpga_reset_capture(&t_.io));
    grab_io_cleanup(&t_.io);
    grab_io_delete(&t_.io); // no delete: the io is not freed

    // The remaining checks take one condition at a time: with no operation set, the answer depends
    // on the board's status and on there being a board at all.
    mt_board_set_status(b_, 0x2);
    EXPECT_EQ(0, grab_io_can_grab_frame(gr(), nullptr)) << "an unusable board";
    mt_board_set_status(b_, 0);
    t_.io.board = nullptr;
    EXPECT_EQ(0, grab_io_can_grab_frame(gr(), nullptr)) << "an io without a board";
    t_.io.board = b_;
    // A non-zero answer of the operation is normalised: 7 comes back as 1.
    t_.type.can_grab_frame = [](grabber*, void*) { return 7; };
    EXPECT_EQ(1, grab_io_can_grab_frame(gr(), nullptr));
    t_.type.can_grab_frame = [](grabber*, void*) { return 0; };
    EXPECT_EQ(0, grab_io_can_grab_frame(gr(), nullptr));
}

struct TestWaiter {
    // The base is the first member, so a pointer to it is also a pointer to the whole waiter.
    // waiterFree relies on this when it casts back.
    grab_io_waiter base;
};

int waiterWait(grab_io_waiter*, int timeout)
{
    g_io->waits++;
    g_io->wait_timeout = timeout;
    // Only a timeout of exactly 500 succeeds, so a result of 0 proves that the default was put in
    // for 0. The 20 of the audio wait runs into -110 instead.
    return timeout == 500 ? 0 : -110;
}

void waiterFree(grab_io_waiter* w)
{
    g_io->waiter_frees++;
    delete reinterpret_cast<TestWaiter*>(w);
}

const grab_io_waiter_ops kWaiterOps = { waiterWait, waiterFree };

TEST_F(GrabIo, AWaiterWaitsOnceAndIsFreed)
{
    // Each call allocates a new waiter. The io's wait function takes it over and has to free it
    // through the ops, whatever the wait returned.
    t_.type.image_wait_start = [](vgrabber*, int) { return &(new TestWaiter{ { &kWaiterOps } })->base; };
    t_.type.audio_wait_start = [](grabber*, int, void*) { return &(new TestWaiter{ { &kWaiterOps } })->base; };
    EXPECT_EQ(0, grab_io_image_wait(vg(), 0)) << "0 means 500 ms";
    EXPECT_EQ(500, g_io->wait_timeout);
    EXPECT_EQ(-110, grab_io_audio_wait(gr(), 20, nullptr));
    EXPECT_EQ(20, g_io->wait_timeout);
    // One wait succeeded and one timed out, and both waiters were freed, so the free does not
    // depend on the result.
    EXPECT_EQ(2, g_io->waits);
    EXPECT_EQ(2, g_io->waiter_frees);
    // An operation that returns null is treated like an absent one: the wait ends in -110 without
    // calling the ops.
    t_.type.image_wait_start = [](vgrabber*, int) -> grab_io_waiter* { return nullptr; };
    EXPECT_EQ(-110, grab_io_image_wait(vg(), 0)) << "no waiter";
}

int failingLines(vgrabber* g, vga_params*, uint32_t, grab_io_progress_fn, void*, lines_buf*)
{
    return g_io->lines_error;
}

int countReset(vgrabber*)
{
    g_io->resets++;
    return 0;
}

TEST_F(GrabIo, AFailedImageReadResetsTheEngineOncePerChain)
{
    t_.type.image_reset = countReset;
    t_.type.read_image_lines = failingLines;
    struct {
        int error;
        // On Linux the first five are EAGAIN, ENOMEDIUM, EINVAL, ENXIO and ENODEV, which leave the
        // engine alone. ETIMEDOUT, EPIPE and EIO each cause one reset.
        int resets;
    } cases[] = { { -11, 0 }, { -123, 0 }, { -22, 0 }, { -6, 0 }, { -19, 0 }, { -110, 1 }, { -32, 1 }, { -5, 1 } };
    for (auto& c : cases) {
        t_.resets = 0;
        t_.lines_error = c.error;
        EXPECT_EQ(c.error, grab_io_read_image_lines(vg(), &vg()->params, 0x100, nullptr, nullptr, nullptr));
        EXPECT_EQ(c.resets, t_.resets) << c.error;
        EXPECT_EQ(uint32_t(c.resets), vg()->reset_mark) << c.error;
        // The kernel read built on the line read: the nested read resets, the outer one does not again.
        t_.resets = 0;
        // Both levels see the same error here: the outer kernel read calls the default, which
        // calls the line read. The reset mark of the grabber is what keeps the outer level from
        // resetting a second time.
        t_.type.read_image_kernel = [](vgrabber* g, vga_params* p, uint32_t f, void* buf, uint32_t size) {
            return grab_io_default_read_image_kernel(g, p, f, buf, size);
        };
        uint8_t buf[16];
        EXPECT_EQ(c.error, grab_io_read_image_kernel(vg(), &vg()->params, 0x100, buf, sizeof buf));
        EXPECT_EQ(c.resets, t_.resets) << "nested, " << c.error;
    }
    t_.lines_error = 5;
    t_.resets = 0;
    // A positive result is a byte count and not an error, so 5 is passed on without a reset. The
    // mark has to be 0 even though the last row of the table, -5, had it at 1.
    EXPECT_EQ(5, grab_io_read_image_lines(vg(), &vg()->params, 0x100, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, vg()->reset_mark) << "cleared before every read";
    EXPECT_EQ(0, t_.resets);
}

// A line read delivering g_io->lines, in two batches, the second from
// interrupt context as a DMA-driven io's completion would.
struct LineDelivery {
    lines_buf head{};
    // The head refers to the pointers and these refer to the entries, so neither vector may grow
    // once the links are made.
    std::vector<lines_buf_entry> entries;
    std::vector<lines_buf_entry*> pointers;
    grab_io_progress_fn progress;
    void* context;
};

void deliverRest(void* arg)
{
    auto* d = static_cast<LineDelivery*>(arg);
    // The same head is reported again with the full count, so the callback has to remember how far
    // it copied the first time.
    d->head.filled = d->head.count;
    d->progress(d->context, &d->head);
}

int deliverLines(vgrabber*, vga_params*, uint32_t, grab_io_progress_fn progress, void* context, lines_buf* out)
{
    // Static because the head copied to the caller still points into the vectors after the return.
    // Every call starts by emptying it, so a result is valid only until the next read.
    static LineDelivery d;
    d = LineDelivery{};
    for (auto& line : g_io->lines) {
        lines_buf_entry e{};
        e.index = uint32_t(d.entries.size());
        e.capacity = e.length = uint32_t(line.size());
        // The entries point straight into the test's strings without a copy, so the strings must
        // not change during a read.
        e.data = const_cast<char*>(line.data());
        d.entries.push_back(e);
    }
    // Taken in a second pass, because a push_back may move the entries and leave earlier pointers
    // dangling.
    for (auto& e : d.entries)
        d.pointers.push_back(&e);
    d.head.count = int32_t(d.entries.size());
    d.head.entries = d.pointers.data();
    d.head.refs = 1;
    d.progress = progress;
    d.context = context;
    int total = 0;
    for (auto& line : g_io->lines)
        total += int(line.size());
    if (progress) {
        // The first batch is two lines. With the lines of the copy test that is 4 + 6 = 10 of the
        // 19 bytes, and the other 9 follow in interrupt context.
        d.head.filled = 2;
        progress(context, &d.head);
        ksim_run_in_irq(deliverRest, &d);
    }
    d.head.filled = d.head.count;
    if (out)
        *out = d.head;
    // A set result replaces the total even though the lines were handed out, which is a transfer
    // that fails at its end.
    return g_io->lines_result ? g_io->lines_result : total;
}

TEST_F(GrabIo, TheDefaultReadsCopyTheLinesUpToTheSizeAsked)
{
    t_.type.read_image_lines = deliverLines;
    t_.lines = { "aaaa", "bbbbbb", "cc", "ddddddd" };
    const std::string all = "aaaabbbbbbccddddddd";

    char buf[64] = {};
    EXPECT_EQ(int(all.size()), grab_io_default_read_image_kernel(vg(), &vg()->params, 0x100, buf, sizeof buf));
    EXPECT_EQ(all, std::string(buf));
    std::memset(buf, 0, sizeof buf);
    // Seven bytes are the first line and three of the six bytes of the second, so the cut falls
    // inside a line. The buffer was zeroed before, so a byte copied too many would lengthen the
    // string compared next.
    EXPECT_EQ(7, grab_io_default_read_image_kernel(vg(), &vg()->params, 0x100, buf, 7)) << "cut at the size";
    EXPECT_EQ(all.substr(0, 7), std::string(buf));

    char* user = static_cast<char*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(user));
    // Eleven bytes are the whole first batch of 10 and one byte of the second, so the copy depends
    // on both deliveries.
    EXPECT_EQ(11, grab_io_default_read_image_user(vg(), &vg()->params, 0x100, user, 11));
    EXPECT_EQ(all.substr(0, 11), std::string(user, 11));
    EXPECT_EQ(0, user[11]) << "exactly the size asked";
    // With the second page gone, a copy to offset 4090 has 6 valid bytes left. The 19 bytes of the
    // picture run past them, which gives -14 (EFAULT) and not a short count.
    munmap(user + 4096, 4096);
    EXPECT_EQ(-14, grab_io_default_read_image_user(vg(), &vg()->params, 0x100, user + 4090, 19)) << "past the mapping";
    munmap(user, 4096);

    t_.lines_result = -110;
    // The error of the line read wins over the bytes that the callback has already copied.
    EXPECT_EQ(-110, grab_io_default_read_image_kernel(vg(), &vg()->params, 0x100, buf, sizeof buf));
    EXPECT_EQ(-110, grab_io_default_read_image(vg(), &vg()->params, 0x100, mem_ptr_kernel(buf), sizeof buf));
    vg()->protocol = nullptr;
    EXPECT_EQ(-22, grab_io_default_read_image_kernel(vg(), &vg()->params, 0x100, buf, sizeof buf))
        << "no protocol to lock the copy with";
    vg()->protocol = &protocol_;
}

// FPGA registers in memory, for the capture-engine reset.
struct Regs {
    uint8_t r[256] = {};
    int writes = 0;
    // Counted from 0 and compared with the number of reads so far, so -1 never matches and no read
    // fails.
    int fail_read = -1; // which read fails
    int reads = 0;
};
Regs g_regs;

const fpga_access_type kRegAccess = {
    [](fpga*, board*, uint32_t reg) { return g_regs.reads++ == g_regs.fail_read ? -5 : int(g_regs.r[reg]); },
    nullptr,
    [](fpga*, board*, uint32_t reg, uint8_t v) {
        g_regs.writes++;
        g_regs.r[reg] = v;
        return 0;
    },
    nullptr,
};

TEST_F(GrabIo, TheDefaultCaptureResetTogglesBitZeroOfRegister193)
{
    EXPECT_EQ(-14, grab_io_default_fpga_reset_capture(&t_.io)) << "no FPGA";
    b_->fpga = fpga_default_create(nullptr, FPGA_CLOCK_HZ, fpga_access_simple_create(&kRegAccess));
    // The reset reads, clears bit 0 if it is set, reads again and sets it. 0x11 goes to 0x10 and
    // back to 0x11 in two writes, while 0x10 needs only the last one. A failed read drops the
    // write that depends on it, and the error is still returned at the end.
    struct {
        uint8_t before;
        int fail_read;
        int result, writes;
    } cases[] = {
        { 0x10, -1, 0, 1 },  // bit 0 clear: only set
        { 0x11, -1, 0, 2 },  // cleared, then set
        { 0x11, 0, -5, 1 },  // the first read fails: the rest still runs
        { 0x10, 1, -5, 0 },  // the second read fails
    };
    for (auto& c : cases) {
        g_regs = Regs{};
        g_regs.r[0xC1] = c.before;
        g_regs.fail_read = c.fail_read;
        EXPECT_EQ(c.result, grab_io_default_fpga_reset_capture(&t_.io)) << int(c.before) << "/" << c.fail_read;
        EXPECT_EQ(c.writes, g_regs.writes) << int(c.before) << "/" << c.fail_read;
        if (c.result == 0) {
            // Only bit 0 may differ from the start, so the 0x10 in the register has to survive
            // both writes.
            EXPECT_EQ(c.before | 1, g_regs.r[0xC1]);
        }
    }
    fpga_delete(b_->fpga);
    b_->fpga = nullptr;

    EXPECT_FALSE(grab_io_default_create(nullptr, &t_.type));
    EXPECT_FALSE(grab_io_default_create(b_, nullptr));
    grab_io* io = grab_io_default_create(b_, &t_.type);
    ASSERT_TRUE(io);
    EXPECT_EQ(b_, io->board);
    grab_io_default_delete(io);
    grab_io_default_delete(nullptr);
}

} // namespace
