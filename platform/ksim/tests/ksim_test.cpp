// ksim's own behaviour: user copies, pinned pages, the IOMMU, the clock,
// the heap and its checks, context checks, devices and files, interrupt
// lines, inflate, GPIO, modules and the PCI bus.
#include "kshim.h"
#include "ksim_gtest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The mmap, munmap and mprotect calls below work on multiples of this value, so it has to be a
// multiple of the host's page size. It is a long so that offsets such as n * kPage are computed in
// 64 bits on a 64-bit host.
const long kPage = 4096;
// The numbers match Linux's DMA_TO_DEVICE and DMA_FROM_DEVICE, and an unmap or sync passes the
// direction its mapping was made with.
const int kToDevice = 1, kFromDevice = 2;

// Gives back null instead of MAP_FAILED so that callers can use ASSERT_TRUE on the result. The
// pages start out zeroed, and the caller has to munmap them, leaving out what the test has already
// unmapped.
char* mapPages(int n, int prot = PROT_READ | PROT_WRITE)
{
    void* p = mmap(nullptr, n * kPage, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

unsigned long addr(const void* p)
{
    return reinterpret_cast<unsigned long>(p);
}

// A function no driver claims, with a 4 KB memory BAR whose registers read
// back what was written.
struct Regs {
    // 1024 registers of 4 bytes fill the 4096-byte BAR exactly.
    uint32_t r[1024] = {};
};

// The byte offset becomes a register index, so 0x10 reads r[4]. Bar and width are ignored: BARs of
// one function share these registers, and a narrow read gets the whole 32-bit value. The offset
// must stay below 4096.
uint64_t regsRead(void* model, int bar, uint64_t off, int width)
{
    return static_cast<Regs*>(model)->r[off / 4];
}

// Keeps the low 32 bits of the value and replaces the whole register, whatever the access width.
void regsWrite(void* model, int bar, uint64_t off, int width, uint64_t v)
{
    static_cast<Regs*>(model)->r[off / 4] = uint32_t(v);
}

const ksim_pci_ops kRegsOps = { regsRead, regsWrite };

// The descriptor is returned by value but its model points at the caller's Regs, which must
// outlive the function made from it. Tests that raise no interrupt pass irq 0.
ksim_pci_desc functionDesc(uint16_t device, int irq, Regs* regs)
{
    // Value initialisation zeroes the fields not set below, so a BAR other than 0 has size 0
    // unless the test fills it in.
    ksim_pci_desc d{};
    d.vendor = 0x1234;
    d.device = device;
    d.subvendor = 0x1234;
    d.subdevice = 1;
    d.irq = irq;
    d.pcie = 1;
    d.bars[0].size = 4096;
    d.ops = &kRegsOps;
    d.model = regs;
    return d;
}

class UserCopy : public KsimTest {};

TEST_F(UserCopy, CopyStopsAtAnUnmappedPageAndZeroFillsTheRest)
{
    char* user = mapPages(2);
    ASSERT_TRUE(user);
    // Leaves one readable page directly followed by a hole, so a copy that starts 100 bytes before
    // the boundary has exactly 100 good bytes.
    munmap(user + kPage, kPage);
    memset(user, 'a', kPage);
    char* kbuf = static_cast<char*>(ks_kmalloc(200, 0));
    // The result counts the bytes not copied: 200 asked, 100 readable, 100 left. The tail of the
    // kernel buffer must then be zero, so that no stale heap content remains in it.
    EXPECT_EQ(100u, ks_copy_from_user(kbuf, addr(user + kPage - 100), 200));
    EXPECT_EQ(std::string(100, 'a'), std::string(kbuf, 100));
    EXPECT_EQ(std::string(100, '\0'), std::string(kbuf + 100, 100));

    uint32_t v = 5;
    // -14 is -EFAULT. The value starts at 5 so that the zero checked next can only have come from
    // the failed call.
    EXPECT_EQ(-14, ks_get_user_u32(addr(user + kPage), &v));
    EXPECT_EQ(0u, v) << "get_user zeroes the value it could not read";
    ks_kfree(kbuf);
    munmap(user, kPage);
}

TEST_F(UserCopy, ReadOnlyPagesRefuseWrites)
{
    char* user = mapPages(1, PROT_READ);
    ASSERT_TRUE(user);
    char data[64] = "x";
    // The whole length comes back because not one byte could be written, while the single-value
    // call reports the same refusal as -EFAULT.
    EXPECT_EQ(64u, ks_copy_to_user(addr(user), data, 64));
    EXPECT_EQ(-14, ks_put_user_u32(addr(user), 1));
    uint32_t v = 0;
    EXPECT_EQ(0, ks_get_user_u32(addr(user), &v)) << "reading it is fine";
    munmap(user, kPage);
}

// A range is accepted when both ends lie in user space. Worked cases: ~0UL - 10 plus 100 wraps
// round to 89, and the third range starts 4 bytes below (1UL << 47) - 4096 and ends 4 bytes above
// it. An empty range at address 0 passes.
TEST_F(UserCopy, AddressLimitAndKernelAddresses)
{
    int local = 0;
    void* kernel = ks_kmalloc(32, 0);
    struct {
        unsigned long addr, len;
        int ok;
    } cases[] = {
        { ~0UL - 10, 100, 0 },   // wraps
        { 1UL << 47, 8, 0 },     // beyond the user address limit
        { (1UL << 47) - 4096 - 4, 8, 0 }, // crosses the limit
        { addr(kernel), 32, 0 }, // kernel heap, not user memory
        { addr(&local), sizeof local, 1 },
        { 0, 0, 1 },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.ok, ks_access_ok(c.addr, c.len)) << std::hex << c.addr << "+" << c.len;

    char out[32];
    EXPECT_EQ(32u, ks_copy_from_user(out, addr(kernel), 32)) << "a kernel pointer passed as a user one";
    // Lifts the user address limit, so the kernel pointer refused just above is now accepted and
    // copied in full. It is put back before the test ends, so that later checks see the user limit
    // again.
    ks_set_kernel_ds(1);
    EXPECT_EQ(1, ks_access_ok(addr(kernel), 32));
    EXPECT_EQ(0u, ks_copy_from_user(out, addr(kernel), 32));
    ks_set_kernel_ds(0);
    ks_kfree(kernel);
}

TEST_F(UserCopy, PinsRealPagesOfTheCallersBuffer)
{
    char* user = mapPages(3);
    ASSERT_TRUE(user);
    void* pages[3] = {};
    // Asks for three pages, for writing, with the memory-map lock held. The count returned is the
    // number of pages pinned, and each of those needs its own ks_put_page.
    ASSERT_EQ(3, ks_gup(addr(user), 3, 1, 1, pages));
    EXPECT_EQ(1, ksim_page_pins(user + kPage));
    // Writes through the kernel's mapping of the middle page and reads back through the user
    // address. This holds only if the pinned page is the caller's own memory and not a copy.
    char* k = static_cast<char*>(ks_kmap(pages[1]));
    strcpy(k + 8, "through the kernel mapping");
    EXPECT_STREQ("through the kernel mapping", user + kPage + 8);
    ks_set_page_dirty(pages[1]);
    EXPECT_EQ(1, ksim_page_dirty(user + kPage));
    // Counts are compared with before_, the fixture's earlier snapshot, because the totals may
    // include what was there before the test.
    ksim_counts mid;
    ksim_counts_get(&mid);
    EXPECT_EQ(before_.pinned_pages + 3, mid.pinned_pages);
    for (void* p : pages)
        ks_put_page(p);
    EXPECT_EQ(0, ksim_page_pins(user + kPage));

    // With the third page gone the same request is cut short and gives 2. Only pages[0] and
    // pages[1] were pinned by this call, so only they are put back.
    munmap(user + 2 * kPage, kPage);
    EXPECT_EQ(2, ks_gup(addr(user), 3, 1, 1, pages)) << "stops at the unmapped page";
    ks_put_page(pages[0]);
    ks_put_page(pages[1]);
    mprotect(user, kPage, PROT_READ);
    // When not even the first page can be pinned the result is -EFAULT rather than a count of 0.
    // The same page is pinned when the write argument is 0.
    EXPECT_EQ(-14, ks_gup(addr(user), 1, 1, 1, pages)) << "read-only pages are not pinned for writing";
    EXPECT_EQ(1, ks_gup(addr(user), 1, 0, 1, pages));
    ks_put_page(pages[0]);

    // The fourth argument says whether the lock is taken. Without it the page is still pinned, so
    // it must be put back, and the misuse shows up as a report.
    EXPECT_EQ(1, ks_gup(addr(user + kPage), 1, 1, 0, pages));
    ks_put_page(pages[0]);
    EXPECT_EQ(1, takeReports("mmap_sem")) << "pinning without the memory-map lock";
    EXPECT_EQ("", leaks());
    // Two pages remain to unmap, as the third went earlier in the test.
    munmap(user, 2 * kPage);
}

// Gives each test an enabled, bus-mastering function and one page of kernel memory to map. Without
// ks_pci_set_master the device's own accesses would be refused, as the first test shows after
// disabling the function.
class Dma : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        f_ = ksim_pci_add(&desc_);
        pdev_ = ksim_pci_dev(f_);
        ASSERT_EQ(0, ks_pci_enable(pdev_));
        ks_pci_set_master(pdev_);
        buf_ = static_cast<char*>(ks_kmalloc(kPage, 0));
    }
    void TearDown() override
    {
        ks_kfree(buf_);
        // A test may have disabled the function itself, so the enable count is looked at first to
        // keep enables and disables in balance.
        if (ksim_pci_enable_count(f_))
            ks_pci_disable(pdev_);
        ksim_pci_destroy(f_);
        // Bounce mode is set for the simulator and not for one function, so it is turned off here,
        // before the next test. Leaks are checked after the buffer and the function are gone.
        ksim_dma_set_bounce(0);
        EXPECT_EQ("", leaks());
        KsimTest::TearDown();
    }
    Regs regs_;
    ksim_pci_desc desc_ = functionDesc(0x9001, 0, &regs_);
    ksim_pci_function* f_ = nullptr;
    void* pdev_ = nullptr;
    char* buf_ = nullptr;
};

TEST_F(Dma, TheDeviceReachesMemoryOnlyThroughItsMappings)
{
    // The fault counter runs on across tests, so the check below is against this starting value.
    // Four accesses are refused before it: the wrong direction, the overrun, the unmapped address
    // and the one after unmap.
    long faults = ksim_dma_faults();
    uint64_t bus = ks_dma_map(pdev_, buf_, kPage, kFromDevice);
    ASSERT_NE(0u, bus);
    EXPECT_NE(addr(buf_), bus) << "bus addresses come from the IOMMU";
    EXPECT_EQ(0, ksim_dma_write(f_, bus + 16, "hello", 5));
    EXPECT_EQ(0, memcmp(buf_ + 16, "hello", 5));
    char tmp[16];
    EXPECT_EQ(-14, ksim_dma_read(f_, bus, tmp, 4)) << "a from-device mapping";
    // Starts 4 bytes before the end and asks for 16, so 12 bytes would fall outside. The access is
    // refused with -EFAULT, though its first bytes are mapped.
    EXPECT_EQ(-14, ksim_dma_write(f_, bus + kPage - 4, tmp, 16)) << "past the mapping";
    EXPECT_EQ(-14, ksim_dma_write(f_, bus + 64 * kPage, tmp, 4)) << "no mapping there";
    ks_dma_unmap(pdev_, bus, kPage, kFromDevice);
    EXPECT_EQ(-14, ksim_dma_write(f_, bus, tmp, 4)) << "after unmap";
    EXPECT_EQ(faults + 4, ksim_dma_faults());

    bus = ks_dma_map(pdev_, buf_, kPage, kToDevice);
    // The mapping is still live and its direction allows reads, so the refusal that follows comes
    // from the disabled function alone. The unmap still has to be made to give the mapping back.
    ks_pci_disable(pdev_);
    EXPECT_EQ(-14, ksim_dma_read(f_, bus, tmp, 4)) << "bus mastering is off";
    ks_dma_unmap(pdev_, bus, kPage, kToDevice);
}

// In bounce mode the device writes to a separate copy, which reaches the buffer at a sync or at
// unmap. A driver that reads its buffer without a sync therefore sees old data here, as it could
// on hardware without coherent DMA.
TEST_F(Dma, BounceModeShowsMissingSyncs)
{
    ksim_dma_set_bounce(1);
    memset(buf_, 0, kPage);
    uint64_t bus = ks_dma_map(pdev_, buf_, 64, kFromDevice);
    EXPECT_EQ(0, ksim_dma_write(f_, bus, "abc", 3));
    EXPECT_EQ(0, buf_[0]) << "not synced yet";
    ks_dma_sync_for_cpu(pdev_, bus, 64, kFromDevice);
    EXPECT_EQ(0, memcmp(buf_, "abc", 3));
    // A second write after the sync lands in the copy again, so \"xyz\" has to wait for the unmap
    // to reach the buffer.
    EXPECT_EQ(0, ksim_dma_write(f_, bus, "xyz", 3));
    ks_dma_unmap(pdev_, bus, 64, kFromDevice);
    EXPECT_EQ(0, memcmp(buf_, "xyz", 3)) << "unmap syncs";
}

TEST_F(Dma, UnmapMustMatchTheMappingAndTheMaskIsChecked)
{
    uint64_t bus = ks_dma_map(pdev_, buf_, kPage, kFromDevice);
    // The mapping was made with 4096 bytes, so giving 2048 here is reported with the size that was
    // passed.
    ks_dma_unmap(pdev_, bus, 2048, kFromDevice);
    EXPECT_EQ(1, takeReports("size 2048"));

    // A 64-bit mask comes out as all ones. 16 bits are refused with -5, which is -EIO, and the
    // armed fault then fails the next call in the same way; after both failures the 64-bit mask
    // still stands.
    EXPECT_EQ(0, ks_dma_set_mask(pdev_, 64));
    EXPECT_EQ(~0ULL, ksim_pci_dma_mask(f_));
    EXPECT_EQ(-5, ks_dma_set_mask(pdev_, 16));
    ksim_fault_arm(KSIM_FAULT_DMA_MASK, 1);
    EXPECT_EQ(-5, ks_dma_set_mask(pdev_, 32));
    EXPECT_EQ(~0ULL, ksim_pci_dma_mask(f_)) << "a failed call keeps the mask";
}

// The clock's rate outlives a test, so it is set back to 1 here. The event and delay fixtures
// derive from this one and get the same reset.
class Clock : public KsimTest {
protected:
    void TearDown() override
    {
        ksim_clock_set_rate(1);
        KsimTest::TearDown();
    }
};

TEST_F(Clock, SleepsFollowTheVirtualClock)
{
    ksim_clock_set_rate(1000);
    int64_t v0 = ksim_clock_ns();
    auto r0 = std::chrono::steady_clock::now();
    // At rate 1000 the 20 s of virtual sleep take about 20 ms of real time, so the 5 s limit
    // leaves room for a slow host.
    ks_msleep(20000);
    EXPECT_GE(ksim_clock_ns() - v0, 20000000000LL);
    EXPECT_LT(std::chrono::steady_clock::now() - r0, std::chrono::seconds(5));
}

TEST_F(Clock, SteppingTheClockWakesSleepers)
{
    // The future's destructor waits for the sleeper, so a sleeper that is not woken would keep the
    // test for the whole hour at rate 1.
    auto done = std::async(std::launch::async, [] { ks_msleep(3600 * 1000); });
    // Stepped until the sleeper is seen to wake (it may start late).
    bool woke = false;
    for (int i = 0; i < 50 && !woke; i++) {
        // Each step is one second longer than the sleep. If a step comes before the sleeper has
        // begun, the sleep ends an hour after that step, and the next round is what wakes it.
        ksim_clock_advance(3601LL * 1000000000LL);
        woke = done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    }
    EXPECT_TRUE(woke);
}

TEST_F(Clock, JiffiesTimeoutsAndTimers)
{
    // The expected values are those of 250 ticks a second, 4 ms each, rounded up: 5 ms needs 2
    // ticks, and 1000 ms needs 250. A non-zero time does not become zero ticks.
    struct {
        unsigned ms;
        unsigned long jiffies;
    } conv[] = { { 0, 0 }, { 1, 1 }, { 4, 1 }, { 5, 2 }, { 1000, 250 } };
    for (auto& c : conv)
        EXPECT_EQ(c.jiffies, ks_msecs_to_jiffies(c.ms)) << c.ms << " ms";

    unsigned long j0 = ks_jiffies();
    int64_t t0 = ks_ktime_ms();
    ksim_clock_advance(1000000000LL);
    // One second of virtual time is 250 ticks. The checks are lower bounds because the clock also
    // runs on by itself between the two readings.
    EXPECT_GE(ks_jiffies() - j0, 250u);
    EXPECT_GE(ks_ktime_ms() - t0, 1000);

    ksim_clock_set_rate(100);
    // A wait whose condition stays false gives 0 when its time has run out. The rate of 100 keeps
    // this and the timer below short in real time.
    EXPECT_EQ(0, ks_wait_event_timeout_false(100));
    ks_timer_fire_in(200);
    ASSERT_TRUE(waitFor([] { return ks_timer_fired() != 0; }));
    EXPECT_EQ(1, ks_timer_fired()) << "the callback runs in soft-interrupt context";
    EXPECT_EQ("", leaks());
}

// A model's hold stops the clock for everyone until the last release; a
// step still moves it, and it runs on from where it stood.
TEST_F(Clock, AHeldClockStandsUntilTheLastRelease)
{
    ksim_clock_set_rate(1000);
    // Held before the sleeper starts, so its 10 ms count from v0 however late its thread gets
    // going.
    ksim_clock_hold();
    int64_t v0 = ksim_clock_ns();
    auto sleeper = std::async(std::launch::async, [] { ks_msleep(10); });
    EXPECT_EQ(std::future_status::timeout, sleeper.wait_for(std::chrono::milliseconds(30)))
        << "10 us of real time at the rate, were the clock running";
    EXPECT_EQ(v0, ksim_clock_ns());
    ksim_clock_hold(); // a second model, on another thread alike
    // Changing the rate under a hold must not move the clock. Two holds are open at this point, so
    // the release that follows leaves one.
    ksim_clock_set_rate(100);
    ksim_clock_release();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(v0, ksim_clock_ns()) << "one hold left";
    // 30 ms is beyond the sleeper's end at v0 + 10 ms, so this one step wakes it while the clock
    // is still held.
    ksim_clock_advance(30000000LL);
    EXPECT_EQ(v0 + 30000000LL, ksim_clock_ns());
    EXPECT_EQ(std::future_status::ready, sleeper.wait_for(std::chrono::seconds(10))) << "the step ends the sleep";
    ksim_clock_release();
    // The last hold is gone, and at rate 100 these 2 ms of real time are worth about 200 ms of
    // virtual time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(ksim_clock_ns(), v0 + 30000000LL);
    ksim_clock_release(); // an extra release is harmless
}

// The time a hold stood the clock is made up afterwards, at twice the
// clock's rate, so frames a model computes under holds keep their rate in
// real time; a sleep over that time ends when the clock reaches its end.
TEST_F(Clock, AHeldClockMakesUpTheTimeItStood)
{
    ksim_clock_hold();
    // The real start is read under the hold, next to v0, so real and virtual time are measured
    // from the same point.
    auto r0 = std::chrono::steady_clock::now();
    int64_t v0 = ksim_clock_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t held = ksim_clock_ns();
    EXPECT_EQ(v0, held);
    ksim_clock_release();
    // While it catches up, the clock covers these 100 ms in about 50 ms of real time. It is 100 ms
    // behind at the release, so it is still about 50 ms behind when the sleep ends and draws level
    // about 100 ms later than that at the latest reckoning from the release.
    ks_msleep(100);
    EXPECT_GE(ksim_clock_ns() - held, 100000000LL);
    // Real time passed less virtual time passed, in nanoseconds. The two can be compared like this
    // because the rate is 1 throughout this test.
    auto behind = [&] {
        int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - r0).count();
        return real - (ksim_clock_ns() - v0);
    };
    EXPECT_TRUE(waitFor([&] { return behind() < 5000000; }, 10000))
        << "the clock is still " << behind() / 1000 << " us behind real time";
}

// Model events run in time order as the clock reaches them.
class Events : public Clock {
protected:
    // Callbacks may run on a thread other than the test's, so both ways into the list take the
    // mutex. get() returns a copy, which the test can compare without holding the lock.
    struct Log {
        std::mutex m;
        std::vector<int> order;
        void add(int v)
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back(v);
        }
        std::vector<int> get()
        {
            std::lock_guard<std::mutex> g(m);
            return order;
        }
    };
    // The context handed to an event. It is borrowed and not owned, so the tag and its log must
    // live until the event is freed or can no longer run.
    struct Tag {
        Log* log;
        int id;
    };
    static void record(void* ctx)
    {
        auto* t = static_cast<Tag*>(ctx);
        t->log->add(t->id);
    }
};

TEST_F(Events, StepsRunWhatTheyMadeDueInTimeThenSchedulingOrder)
{
    // The events lie many minutes apart, so the clock's own run during the test cannot reach them
    // and only the steps make them due.
    const int64_t s = 1000000000LL;
    Log log;
    Tag tags[4] = { { &log, 1 }, { &log, 2 }, { &log, 3 }, { &log, 4 } };
    ksim_event* ev[4];
    for (int i = 0; i < 4; i++)
        ev[i] = ksim_event_new(record, &tags[i]);
    int64_t now = ksim_clock_ns();
    ksim_event_schedule(ev[0], now + 3600 * s);
    ksim_event_schedule(ev[1], now + 1800 * s);
    ksim_event_schedule(ev[2], now + 1800 * s);
    ksim_event_schedule(ev[3], now + 7200 * s);
    // Scheduling an event that is already queued moves it and does not queue it twice. Its new
    // time puts it ahead of the others.
    ksim_event_schedule(ev[3], now + 900 * s); // moved
    EXPECT_EQ(now + 900 * s, ksim_event_time(ev[3]));
    EXPECT_TRUE(log.get().empty());

    // Tag 4 was moved to 900 s and runs first. Tags 2 and 3 share 1800 s and run in the order they
    // were scheduled, while tag 1 at 3600 s stays queued.
    ksim_clock_advance(1800 * s);
    EXPECT_EQ((std::vector<int>{ 4, 2, 3 }), log.get());
    EXPECT_TRUE(ksim_event_pending(ev[0]));
    EXPECT_FALSE(ksim_event_pending(ev[1]));
    // An event that has run is no longer queued, and its time then reads as -1.
    EXPECT_EQ(-1, ksim_event_time(ev[1]));
    // Cancel tells whether it took something off the queue: 1 the first time, 0 when the event was
    // already gone.
    EXPECT_EQ(1, ksim_event_cancel(ev[0]));
    EXPECT_EQ(0, ksim_event_cancel(ev[0]));
    // The clock passes the 3600 s mark where tag 1 had been, so a cancel that did not take effect
    // would show as a fourth entry.
    ksim_clock_advance(3600 * s);
    EXPECT_EQ(3u, log.get().size()) << "a cancelled event does not run";
    for (auto* e : ev)
        ksim_event_free(e);
}

// The callback needs the event to queue itself again, and the event needs this struct as its
// context. So the struct is made first and ev is filled in before the first scheduling.
struct Periodic {
    ksim_event* ev;
    std::atomic<int> runs{ 0 };
    int64_t period;
};

void periodicTick(void* ctx)
{
    auto* p = static_cast<Periodic*>(ctx);
    // Counts before it decides, so runs 1 to 9 queue the next one and run 10 does not. The event
    // is then idle and the count stays at 10.
    if (++p->runs < 10)
        ksim_event_schedule_in(p->ev, p->period);
}

TEST_F(Events, ACallbackReschedulesItselfAndEventsFollowTheRunningClock)
{
    Periodic p;
    p.period = 50000000LL; // 50 ms
    p.ev = ksim_event_new(periodicTick, &p);
    ksim_event_schedule_in(p.ev, p.period);
    // The step makes the first run due. The check is a lower bound because the running clock may
    // already have brought another.
    ksim_clock_advance(p.period);
    EXPECT_GE(p.runs.load(), 1);
    // Without steps the clock's own run reaches the rest (10 runs in 0.5 s
    // of virtual time, quickly at rate 1000).
    ksim_clock_set_rate(1000);
    EXPECT_TRUE(waitFor([&] { return p.runs.load() == 10; }));
    ksim_event_free(p.ev);
}

// A periodic event keeps its phase however late its callbacks run, as a
// card's frame and sample clocks do; one a whole period late starts afresh
// instead of firing the missed runs back to back. A step returns only once
// the run it made due has ended, though the callback queued its event again
// long before.
struct Clocked {
    ksim_event* ev;
    int64_t period;
    std::mutex m;
    std::vector<int64_t> due; // where it stood after each run
};

void clockedTick(void* ctx)
{
    auto* c = static_cast<Clocked*>(ctx);
    // The next time is worked out from when this run was due, not from when it happened to start.
    // A run due at 10 ms that starts at 12 ms is queued for 20 ms.
    ksim_event_schedule_period(c->ev, c->period);
    // Read before the long sleep below, and recorded only after it. A step that returned as soon
    // as the event was queued again would find the entry missing.
    const int64_t next = ksim_event_time(c->ev);
    // Still running well after it queued itself again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> g(c->m);
    c->due.push_back(next);
}

TEST_F(Events, APeriodicEventKeepsItsPhaseWhenItsCallbacksRunLate)
{
    const int64_t ms = 1000000LL;
    Clocked c;
    c.period = 10 * ms;
    c.ev = ksim_event_new(clockedTick, &c);
    ksim_clock_hold(); // only the steps move it
    int64_t t0 = ksim_clock_ns();
    ksim_event_schedule(c.ev, t0 + c.period);
    // Steps of 3 ms: each run comes up to 2 ms after it was due.
    // The runs recorded when each step returned, and those it made due.
    std::vector<size_t> recorded, made;
    for (int i = 1; i <= 100; i++) {
        ksim_clock_advance(3 * ms);
        std::lock_guard<std::mutex> g(c.m);
        recorded.push_back(c.due.size());
        // The runs due by step i are those at multiples of 10 ms up to 3 * i ms. Step 4 reaches 12
        // ms and gives 1 run, 2 ms late; step 7 reaches 21 ms and gives 2.
        made.push_back(size_t(i * 3 / 10));
    }
    EXPECT_EQ(made, recorded);
    {
        std::lock_guard<std::mutex> g(c.m);
        // Run 0 was due at t0 + 10 ms and queued the next for t0 + 20 ms, which is why entry k
        // must equal t0 plus k + 2 periods. Lateness that added up would show as a growing
        // difference.
        EXPECT_EQ(30u, c.due.size()) << "300 ms of a 10 ms clock";
        for (size_t k = 0; k < c.due.size(); k++)
            EXPECT_EQ(t0 + int64_t(k + 2) * c.period, c.due[k]) << "run " << k;
        // Emptied so that the comparison further down sees only the run made by the long step.
        c.due.clear();
    }
    // 35 ms at once: one run, the next a period after it.
    int64_t late = ksim_clock_ns() + 35 * ms;
    // The clock goes from t0 + 300 ms to t0 + 335 ms while the event was due at 310 ms, so it is
    // 25 ms late, more than two periods. It runs once and is next due at 345 ms, with no runs for
    // 320 and 330.
    ksim_clock_advance(35 * ms);
    {
        std::lock_guard<std::mutex> g(c.m);
        EXPECT_EQ((std::vector<int64_t>{ late + c.period }), c.due);
    }
    // Freed while the clock still stands, so the queued event cannot come due in between.
    ksim_event_free(c.ev);
    ksim_clock_release();
}

// Cancelling a tick while its callback runs and schedules it again leaves
// nothing queued: the card models free their ticks right after.
struct CancelledTick {
    ksim_event* ev = nullptr;
    std::atomic<int> runs{ 0 }, cancelling{ 0 };
};

void cancelledTick(void* ctx)
{
    auto* t = static_cast<CancelledTick*>(ctx);
    t->runs++;
    // Waits up to about 5 s for the test to set the flag. The bound keeps the callback from
    // blocking for good if the test gives up early.
    for (int i = 0; i < 5000 && !t->cancelling; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The cancel is waiting for this callback by now. An hour ahead: the
    // tick cannot come round again before the cancel, however late it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ksim_event_schedule_in(t->ev, 3600 * 1000000000LL);
}

TEST_F(Events, ACancelWhileTheCallbackReschedulesItselfLeavesNothingQueued)
{
    CancelledTick t;
    t.ev = ksim_event_new(cancelledTick, &t);
    ksim_event_schedule_in(t.ev, 0);
    ASSERT_TRUE(waitFor([&] { return t.runs.load() == 1; }));
    // Set directly before the cancel, since the callback goes on to queue itself about 20 ms after
    // it sees the flag. The cancel has to wait for that and then remove the new entry, which is
    // why it returns 1.
    t.cancelling = 1;
    EXPECT_EQ(1, ksim_event_cancel(t.ev)) << "queued again while it ran";
    EXPECT_FALSE(ksim_event_pending(t.ev));
    // Two hours go past the time the callback chose, one hour ahead, so an entry left in the queue
    // would run now and raise the count to 2.
    ksim_clock_advance(7200 * 1000000000LL);
    EXPECT_EQ(1, t.runs.load()) << "a cancelled tick does not run again";
    ksim_event_free(t.ev);
}

// A model event due during a timed sleep has run when the sleep ends, even
// when the event thread lags far behind a fast clock (here a callback that
// takes 30 ms of real time, 30 s of virtual time at rate 1000).
struct SlowEvent {
    ksim_event* ev = nullptr;
    std::atomic<int> done{ 0 };
};

void slowCallback(void* ctx)
{
    // The flag is set after the wait, so a sleep that returned while the callback was still
    // running would find 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    static_cast<SlowEvent*>(ctx)->done = 1;
}

TEST_F(Events, ATimedSleepEndsAfterTheEventsDueBeforeItsEnd)
{
    SlowEvent e;
    e.ev = ksim_event_new(slowCallback, &e);
    ksim_clock_set_rate(1000);
    // At rate 1000 the event comes due after 2 us of real time and the 10 ms sleep would be over
    // after 10 us, long before the 30 ms callback ends. The sleep has to wait for the callback as
    // well as for the clock.
    ksim_event_schedule_in(e.ev, 2000000LL); // 2 ms
    ks_msleep(10);
    EXPECT_EQ(1, e.done.load());
    ksim_clock_set_rate(1);
    ksim_event_free(e.ev);
}

// A delay moves the clock up to its end at once: the model events due by
// then have run when it returns, and later ones have not; the clock runs
// ahead of its own run by 2 ms at most, and a held clock holds delays too.
class Delays : public Events {
protected:
    void SetUp() override
    {
        Events::SetUp();
        ks_msleep(3); // no earlier delay's lead left
    }
    // CPU time of the calling thread alone. A delay that waits uses little of it, while one that
    // spins uses about as much as it lasts.
    static int64_t threadCpuNs()
    {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }
};

TEST_F(Delays, ADelayPassesItsTimeAfterTheEventsDueInIt)
{
    Log log;
    Tag early{ &log, 1 }, late{ &log, 2 };
    ksim_event* ev[2] = { ksim_event_new(record, &early), ksim_event_new(record, &late) };
    int64_t v0 = ksim_clock_ns(), c0 = threadCpuNs();
    // The delay runs from v0 to at least 1.9 ms, so the event at 1.5 ms falls inside it and the
    // one at 60 ms does not. 1.9 ms is also below the 2 ms the clock may run ahead.
    ksim_event_schedule(ev[0], v0 + 1500000);  // within the delay
    ksim_event_schedule(ev[1], v0 + 60000000); // 60 ms on
    ks_udelay(1900);
    int64_t cpu = threadCpuNs() - c0;
    EXPECT_GE(ksim_clock_ns() - v0, 1900000);
    EXPECT_EQ((std::vector<int>{ 1 }), log.get());
    // The limit is half of the 1.9 ms delay, which a busy loop over the whole time would exceed.
    EXPECT_LT(cpu, 950000) << "the delay spun for its time";
    EXPECT_TRUE(ksim_event_pending(ev[1]));
    for (auto* e : ev)
        ksim_event_free(e);
}

// Measured against the clock's own run, which may be making up an earlier
// hold's time at twice the rate.
TEST_F(Delays, TheClockRunsAheadOfItsOwnRunByTwoMillisecondsAtMost)
{
    const int64_t kLead = 2000000;
    int64_t v0 = ksim_clock_ns(), most = 0;
    for (int i = 0; i < 20000; i++) {
        // 20000 delays of 1 us must add up to at least 20 ms. The lead is looked at after each
        // one, because many short delays could build it up without any single one being long.
        ks_udelay(1);
        most = std::max(most, ksim_clock_lead_ns());
    }
    EXPECT_GE(ksim_clock_ns() - v0, 20000000);
    EXPECT_LE(most, kLead);
    // 5 ms more brings the total to at least 25 ms, and again the lead may not be above 2 ms when
    // the delay returns.
    ks_udelay(5000); // longer than the lead: the rest on the clock's own run
    EXPECT_GE(ksim_clock_ns() - v0, 25000000);
    EXPECT_LE(ksim_clock_lead_ns(), kLead);
}

TEST_F(Delays, AHeldClockHoldsADelayUntilItsRelease)
{
    ksim_clock_hold();
    int64_t v0 = ksim_clock_ns();
    // Started under the hold, so the delay counts from v0. It cannot move the clock itself, and
    // nothing else does before the release.
    auto delay = std::async(std::launch::async, [] { ks_udelay(100); });
    EXPECT_EQ(std::future_status::timeout, delay.wait_for(std::chrono::milliseconds(30)));
    EXPECT_EQ(v0, ksim_clock_ns());
    ksim_clock_release();
    EXPECT_EQ(std::future_status::ready, delay.wait_for(std::chrono::seconds(10)));
    EXPECT_GE(ksim_clock_ns() - v0, 100000);
}

// A signal stays pending on the test's own task until it is cleared, so TearDown clears it;
// otherwise interruptible waits in a later test on this thread would end at once.
class Signals : public KsimTest {
protected:
    void TearDown() override
    {
        ksim_task_clear_signal();
        KsimTest::TearDown();
    }
};

TEST_F(Signals, APendingSignalEndsInterruptibleWaitsOnly)
{
    ksim_task_clear_signal();
    ASSERT_EQ(0, ksim_task_signal(ksim_task_id()));
    EXPECT_TRUE(ksim_task_signal_pending());
    // The kernel's ERESTARTSYS and the usual EINTR. The wait queue and completion calls give the
    // first, and the semaphore's interruptible down gives the second.
    const int kRestartSys = 512, kIntr = 4;
    EXPECT_EQ(-kRestartSys, ks_wait_interruptible());
    EXPECT_EQ(-kRestartSys, ks_wait_interruptible_timeout(60000));
    EXPECT_EQ(-kRestartSys, ks_completion_interruptible());
    EXPECT_EQ(-kIntr, ks_down_interruptible_busy());
    int64_t v0 = ksim_clock_ns();
    // The result is the part of the 60000 ms not slept, so more than 59000 means it came back
    // almost at once. The virtual clock is checked too, and must have moved by less than a second.
    EXPECT_GT(ks_msleep_interruptible(60000), 59000u) << "ends early, reporting what was left";
    EXPECT_LT(ksim_clock_ns() - v0, 1000000000LL);
    EXPECT_TRUE(ksim_task_signal_pending()) << "a signal stays until the task clears it";
    EXPECT_EQ(0, ks_wait_event_timeout_false(8)) << "an uninterruptible wait runs its course";
    ksim_task_clear_signal();
    EXPECT_FALSE(ksim_task_signal_pending());
    // -3 is -ESRCH.
    EXPECT_EQ(-3, ksim_task_signal(-5)) << "no such task";
}

TEST_F(Signals, ASignalWakesATaskAsleepInAnInterruptibleWait)
{
    std::atomic<int> id{ 0 };
    auto sleeper = std::async(std::launch::async, [&] {
        // Published from inside the new thread, since the signal needs that thread's own task id.
        // Zero stands for not started yet.
        id = ksim_task_id();
        int rc = ks_wait_interruptible();
        // The sleeper clears its own signal, because a signal belongs to the task it was sent to.
        // The check at the end makes sure the test's own task has none.
        ksim_task_clear_signal();
        return rc;
    });
    ASSERT_TRUE(waitFor([&] { return id.load() != 0; }));
    // Still asleep after 20 ms, which shows that the signal sent next is what ends the wait.
    EXPECT_EQ(std::future_status::timeout, sleeper.wait_for(std::chrono::milliseconds(20)));
    EXPECT_EQ(0, ksim_task_signal(id));
    ASSERT_EQ(std::future_status::ready, sleeper.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(-512, sleeper.get());
    EXPECT_FALSE(ksim_task_signal_pending()) << "the signal was the other task's";
}

TEST(Math64, DivisionInTheKernelsForms)
{
    uint32_t rem = 0;
    // do_div gives the quotient and hands the remainder back separately. 12345678901234567 by
    // 10000 is 1234567890123 with 4567 left over, and ~0ULL divides by 3 exactly.
    EXPECT_EQ(1234567890123ULL, ks_do_div(12345678901234567ULL, 10000, &rem));
    EXPECT_EQ(4567u, rem);
    EXPECT_EQ(~0ULL / 3, ks_do_div(~0ULL, 3, &rem));
    EXPECT_EQ(0u, rem);
    EXPECT_EQ(-3, ks_div64_s64(-7, 2)) << "truncated toward zero";
    EXPECT_EQ(3, ks_div64_s64(-7, -2));
    uint64_t r64 = 0;
    // The divisor does not fit in 32 bits, so this needs full 64-bit division. It goes once into
    // 2^64 - 1, which leaves 2^63 - 6.
    EXPECT_EQ(1ULL, ks_div64_u64_rem(~0ULL, (1ULL << 63) + 5, &r64));
    EXPECT_EQ((1ULL << 63) - 6, r64);
}

class Heap : public KsimTest {};

TEST_F(Heap, FaultInjectionFailsTheNthAllocation)
{
    // One count runs over both kinds of allocation: the kmalloc is the first, the vmalloc the
    // second and fails, and the last kmalloc succeeds because the fault strikes once.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 2);
    void* a = ks_kmalloc(10, 0);
    void* b = ks_vmalloc(10);
    void* c = ks_kmalloc(10, 1);
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
    unsigned kind = 0;
    char what[32];
    EXPECT_EQ(1, ksim_fault_hit(&kind, what, sizeof what));
    EXPECT_EQ(unsigned(KSIM_FAULT_ALLOC), kind);
    EXPECT_STREQ("vmalloc", what);
    // The count goes on after the hit, so it covers the third allocation as well.
    EXPECT_EQ(3, ksim_fault_calls());
    ks_kfree(a);
    ks_kfree(c);
    EXPECT_EQ("", leaks());
}

TEST_F(Heap, LiveBlocksAreCountedAndDescribed)
{
    void* p = ks_kmalloc(100, 0);
    void* v = ks_vmalloc(5000);
    ksim_counts now;
    ksim_counts_get(&now);
    EXPECT_EQ(before_.kmalloc + 1, now.kmalloc);
    // The bytes counted are those asked for, not a size rounded up by the allocator.
    EXPECT_EQ(before_.kmalloc_bytes + 100, now.kmalloc_bytes);
    EXPECT_EQ(before_.vmalloc + 1, now.vmalloc);
    std::vector<char> text(4096);
    ksim_leaks_describe(text.data(), text.size());
    EXPECT_NE(std::string::npos, std::string(text.data()).find("kmalloc 100 bytes"));
    EXPECT_TRUE(ksim_kernel_address(p));
    EXPECT_TRUE(ksim_kernel_address(v));
    // A local variable of the test lies on the stack and so does not count as kernel memory.
    EXPECT_FALSE(ksim_kernel_address(&now));
    ks_kfree(p);
    ks_vfree(v);
    EXPECT_EQ("", leaks());
}

TEST_F(Heap, OverrunsAndBadFreesAreReported)
{
    char* p = static_cast<char*>(ks_kmalloc(100, 0));
    // Index 100 is the first byte beyond the block. The write itself goes unnoticed, and the
    // report comes when the block is freed.
    p[100] = 1;
    ks_kfree(p);
    EXPECT_EQ(1, takeReports("past the end"));
    ks_kfree(p);
    EXPECT_EQ(1, takeReports("not a live allocation"));
    void* q = ks_kmalloc(8, 0);
    // The wrong free call is reported, and the block is then released through the call that
    // matches its allocation.
    ks_vfree(q);
    EXPECT_EQ(1, takeReports("came from kmalloc"));
    ks_kfree(q);
}

TEST_F(Heap, PageOrdersFrom11AreRefusedAsIn41)
{
    // Order 10 is 1024 pages, or 4 MB, and is the largest accepted. Order 11 would be 8 MB and
    // gives 0. The second argument asks for no warning on failure.
    unsigned long p = ks_get_free_pages(10, 0);
    EXPECT_NE(0u, p);
    EXPECT_EQ(0, reinterpret_cast<uintptr_t>(p) % kPage);
    ks_free_pages(p, 10);
    EXPECT_EQ(0u, ks_get_free_pages(11, 0));
    EXPECT_EQ(1, takeReports("order 11"));
    EXPECT_EQ(0u, ks_get_free_pages(11, 1));
    EXPECT_EQ(0, ksim_reports()) << "no warning when the caller asked for none";
}

class Context : public KsimTest {};

TEST_F(Context, SleepingInAtomicContextIsReported)
{
    ksim_run_in_irq([](void*) { ks_sleep_briefly(); }, nullptr);
    EXPECT_EQ(1, takeReports("sleeping function called from invalid context"));
    ks_sleep_under_spinlock();
    // Checked as at least one, since one pass under the lock may raise more than a single report.
    EXPECT_GE(takeReports("sleeping function called from invalid context"), 1);
    ks_sleep_briefly();
    EXPECT_EQ(0, ksim_reports()) << "process context may sleep";
}

TEST_F(Context, ALockOfTheInterruptPathTakenWithInterruptsOnIsReported)
{
    void* lock = ks_spinlock_new();
    // The second argument 1 takes the lock with interrupts disabled, and 0 takes it plainly. Plain
    // is fine inside the handler, but outside it the interrupt could arrive on the CPU that holds
    // the lock and wait for it for ever.
    ks_spin_cycle(lock, 1);
    ksim_run_in_irq([](void* l) { ks_spin_cycle(l, 0); }, lock);
    EXPECT_EQ(0, ksim_reports()) << "irqsave outside the handler is the right form";
    ks_spin_cycle(lock, 0);
    EXPECT_EQ(1, takeReports("inconsistent lock state"));
    ks_spinlock_free(lock);
}

TEST_F(Context, ReadersShareAndAWriterExcludes)
{
    void* sem = ks_rwsem_new();
    std::atomic<int> phase{ 0 };
    // The test keeps this read lock through both threads. The reader is joined before the writer
    // starts, so the writer has only this hold to wait for.
    ks_rwsem_down(sem, 0);
    std::thread reader([&] {
        ks_rwsem_down(sem, 0);
        phase = 1;
        ks_rwsem_up(sem, 0);
    });
    ASSERT_TRUE(waitFor([&] { return phase == 1; })) << "a second reader gets in";
    reader.join();
    std::thread writer([&] {
        ks_rwsem_down(sem, 1);
        phase = 2;
        ks_rwsem_up(sem, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, phase) << "the writer waits for the reader";
    ks_rwsem_up(sem, 0);
    writer.join();
    EXPECT_EQ(2, phase);
    ks_kfree(sem);

    ksim_clock_set_rate(100);
    // -62 is -ETIME. The higher rate shortens the real wait.
    EXPECT_EQ(-62, ks_down_timeout_busy(100)) << "a semaphore that is not released times out";
    ksim_clock_set_rate(1);
}

TEST_F(Context, MutexOwnershipAndKernelThreads)
{
    ks_mutex_unlock_by_other();
    EXPECT_EQ(1, takeReports("does not hold it"));

    // Shared with the kernel thread, so it must stay in scope until kthread_stop has returned. A
    // value above 2 shows that the thread's loop is going round.
    volatile long counter = 0;
    void* t = ks_kthread_start(&counter);
    ASSERT_TRUE(t);
    ksim_counts mid;
    ksim_counts_get(&mid);
    EXPECT_EQ(before_.kthreads + 1, mid.kthreads);
    EXPECT_TRUE(waitFor([&] { return counter > 2; }));
    EXPECT_EQ(42, ks_kthread_stop(t)) << "kthread_stop returns the thread's result";
    EXPECT_EQ("", leaks());
    ksim_fault_arm(KSIM_FAULT_THREAD, 1);
    EXPECT_FALSE(ks_kthread_start(&counter));
}

// Loads the module anew for every test. The unload in TearDown succeeds only when no file is left
// open, so a test must close its files as well as tear its device down.
class Devices : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        ASSERT_EQ(0, ksim_module_load("ksimtest", ""));
    }
    void TearDown() override
    {
        EXPECT_EQ(0, ksim_module_unload("ksimtest"));
        EXPECT_EQ("", leaks());
        KsimTest::TearDown();
    }
};

TEST_F(Devices, ClassNodeAttributesAndFiles)
{
    ASSERT_EQ(0, ks_dev_setup());
    EXPECT_TRUE(ksim_class_exists("ksimtest"));
    // base starts at 9 so that the 0 expected below can only have been written by the call.
    unsigned major = 0, base = 9, count = 0;
    ASSERT_EQ(0, ksim_chrdev_find("ksimtest", &major, &base, &count));
    EXPECT_EQ(unsigned(ks_dev_major()), major);
    EXPECT_EQ(0u, base);
    EXPECT_EQ(4u, count);
    uint32_t devt = 0;
    unsigned mode = 0;
    ASSERT_EQ(0, ksim_devnode_find("ksim/ksimnode0", &devt, &mode)) << "named by the class's devnode";
    // Octal 020000 marks a character device and 0660 gives owner and group read and write access.
    // The device number holds the major above bit 20 and the minor, here 0, below it.
    EXPECT_EQ(020660u, mode);
    EXPECT_EQ(major << 20, devt);

    char buf[64];
    EXPECT_EQ(2, ksim_sysfs_read("class/ksimtest/ksimnode0/value", buf, sizeof buf));
    EXPECT_STREQ("7\n", buf);
    EXPECT_EQ(3, ksim_sysfs_write("class/ksimtest/ksimnode0/value", "12\n", 3));
    EXPECT_EQ(12, ks_dev_value());
    // The errors differ by cause: -22 (EINVAL) from a value that is not a number, -13 (EACCES)
    // from an attribute without write permission, and -2 (ENOENT) from a name that does not exist.
    EXPECT_EQ(-22, ksim_sysfs_write("class/ksimtest/ksimnode0/value", "x", 1));
    EXPECT_EQ(-13, ksim_sysfs_write("class/ksimtest/ksimnode0/slow", "1", 1));
    EXPECT_EQ(-2, ksim_sysfs_read("class/ksimtest/ksimnode0/none", buf, sizeof buf));

    ksim_file* f = nullptr;
    ASSERT_EQ(0, ksim_open("ksim/ksimnode0", 2, &f));
    EXPECT_EQ(1, ksim_module_refcount("ksimtest"));
    EXPECT_EQ(-16, ksim_module_unload("ksimtest")) << "in use while a file is open";
    char text[8] = {};
    // Five bytes for a four-letter word, because the terminating zero is read too.
    EXPECT_EQ(5, ksim_read(f, text, sizeof text));
    EXPECT_STREQ("ksim", text);
    int value = 0;
    EXPECT_EQ(0, ksim_ioctl(f, 1, addr(&value)));
    EXPECT_EQ(12, value);
    EXPECT_EQ(-25, ksim_ioctl(f, 2, 0)) << "-ENOIOCTLCMD reaches user space as -ENOTTY";
    EXPECT_EQ(-22, ksim_write(f, "a", 1));
    EXPECT_EQ(0, ksim_close(f));
    EXPECT_EQ(0, ksim_module_refcount("ksimtest"));

    // Minor 1 is inside the four registered minors, so the driver's own open is reached and
    // answers -ENODEV. Minor 9 lies outside them and gets -ENXIO without a driver to ask.
    EXPECT_EQ(-19, ksim_open_devt(major << 20 | 1, 0, &f)) << "the driver's open refuses minor 1";
    EXPECT_EQ(-6, ksim_open_devt(major << 20 | 9, 0, &f)) << "outside the region";
    ks_dev_teardown();
    EXPECT_EQ(-2, ksim_devnode_find("ksim/ksimnode0", nullptr, nullptr));
    EXPECT_FALSE(ksim_class_exists("ksimtest"));
}

// The status flags a handler reads are taken again from the file's source
// first, in libc's numbers (O_APPEND, O_NONBLOCK, O_DIRECT, O_NOATIME change,
// the rest stays); a driver without poll answers readable and writable.
TEST_F(Devices, AHandlerReadsTheFlagsFromTheFilesSourceAndNoPollIsReady)
{
    ASSERT_EQ(0, ks_dev_setup());
    ksim_file* f = nullptr;
    ASSERT_EQ(0, ksim_open("ksim/ksimnode0", O_RDWR | O_SYNC, &f));
    // give is what the source returns, 1 when it supplies flags and 0 when it has none, and asked
    // counts how often it was called.
    struct Source {
        int flags, give, asked;
    } src{};
    auto get = [](void* ctx, int* flags) {
        Source* s = static_cast<Source*>(ctx);
        s->asked++;
        *flags = s->flags;
        return s->give;
    };
    unsigned seen = 0;
    EXPECT_EQ(0, ksim_ioctl(f, 3, addr(&seen)));
    EXPECT_EQ(unsigned(O_RDWR | O_SYNC), seen) << "no source: the flags of the open";
    ksim_file_flags_source(f, get, &src);
    struct Case {
        const char* what;
        int flags, give;
        unsigned seen;
    };
    // The order matters, because the file keeps its flags from one case to the next. The first
    // sets the four flags while O_WRONLY and O_ASYNC are dropped, the second must leave those four
    // standing, and the third clears them again.
    const Case cases[] = {
        { "the four that change", O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME | O_WRONLY | O_ASYNC, 1,
          unsigned(O_RDWR | O_SYNC | O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME) },
        { "a source that has none keeps them", 0, 0,
          unsigned(O_RDWR | O_SYNC | O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME) },
        { "cleared", 0, 1, unsigned(O_RDWR | O_SYNC) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        src = { c.flags, c.give, 0 };
        EXPECT_EQ(0, ksim_ioctl(f, 3, addr(&seen)));
        EXPECT_EQ(c.seen, seen);
        // Exactly one call to the source for one handler that reads the flags.
        EXPECT_EQ(1, src.asked);
    }
    int value = 0;
    src.asked = 0;
    EXPECT_EQ(0, ksim_ioctl(f, 1, addr(&value)));
    EXPECT_EQ(0, src.asked) << "a handler that does not read the flags";

    int wakes = 0;
    // The driver has no poll, so the answer is immediate and the wake callback is not used; wakes
    // is still 0 after the close.
    EXPECT_EQ(unsigned(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM),
              ksim_poll(f, [](void* ctx) { ++*static_cast<int*>(ctx); }, &wakes));
    EXPECT_EQ(0, ksim_close(f));
    EXPECT_EQ(0, wakes);
    ks_dev_teardown();
}

// Writes the mode in decimal, so 040755 appears as 16877, 0100644 as 33188 and 0100444 as 33060.
// Returning 0 lets the listing go on to the next entry.
int collectEntry(void* ctx, const char* name, unsigned mode)
{
    *static_cast<std::string*>(ctx) += std::string(name) + ":" + std::to_string(mode) + " ";
    return 0;
}

// Each entry ends in a space, so a search for a whole entry cannot match the beginning of a longer
// one. A missing path gives an empty string, and rc tells it apart from an empty directory.
std::string listing(const char* path, int* rc = nullptr)
{
    std::string out;
    int r = ksim_sysfs_list(path, collectEntry, &out);
    if (rc)
        *rc = r;
    return out;
}

TEST_F(Devices, TheListingsShowClassesDevicesAttributesAndNodes)
{
    ASSERT_EQ(0, ks_dev_setup());
    EXPECT_NE(std::string::npos, listing("class").find("ksimtest:16877 ")) << listing("class");
    EXPECT_EQ("ksimnode0:16877 ", listing("class/ksimtest"));
    EXPECT_EQ("value:33188 slow:33060 dev:33060 ", listing("class/ksimtest/ksimnode0"));
    char buf[32];
    unsigned major = 0;
    ASSERT_EQ(0, ksim_chrdev_find("ksimtest", &major, nullptr, nullptr));
    // The length is the digits of the major plus the three characters of \":0\\n\"; a three-digit
    // major gives 6.
    EXPECT_EQ(long(std::to_string(major).size() + 3), ksim_sysfs_read("class/ksimtest/ksimnode0/dev", buf, sizeof buf));
    EXPECT_EQ(std::to_string(major) + ":0\n", buf);
    int rc = 0;
    for (const char* missing : { "class/none", "class/ksimtest/none", "class/ksimtest/ksimnode0/group", "devices" }) {
        EXPECT_EQ("", listing(missing, &rc));
        EXPECT_EQ(-2, rc) << missing;
    }

    uint32_t devt = 0;
    unsigned mode = 0;
    std::string nodes;
    // Indexes run from 0 without gaps until the call fails, which here happens at 1 because the
    // setup makes a single node.
    for (int i = 0; ksim_devnode_get(i, buf, sizeof buf, &devt, &mode) == 0; i++)
        nodes += std::string(buf) + " ";
    EXPECT_EQ("ksim/ksimnode0 ", nodes);
    EXPECT_EQ(-2, ksim_devnode_get(1, buf, sizeof buf, &devt, &mode));
    ks_dev_teardown();
}

TEST_F(Devices, RemovalWaitsForARunningAttributeCall)
{
    ASSERT_EQ(0, ks_dev_setup());
    std::string shown;
    std::thread reader([&] {
        char buf[64] = {};
        ksim_sysfs_read("class/ksimtest/ksimnode0/slow", buf, sizeof buf);
        shown = buf;
    });
    // The reader has to be inside the show call before removal starts, or there would be nothing
    // for the removal to wait for.
    ASSERT_TRUE(waitFor([] { return ks_dev_slow_entered() != 0; }));
    std::atomic<bool> removed{ false };
    std::thread remover([&] {
        ks_dev_teardown();
        removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed) << "removal waits for the show call";
    // Must come before the joins: the reader is blocked until it is released, and the remover is
    // blocked until the reader is done. shown is read after the join and so needs no lock.
    ks_dev_slow_release();
    reader.join();
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ("done\n", shown);
}

// Each test creates f_ and frees its handlers itself; TearDown then destroys the function and
// looks for leaks. The registers are a member so that they outlive the function that uses them.
class Irq : public KsimTest {
protected:
    void TearDown() override
    {
        ksim_pci_destroy(f_);
        EXPECT_EQ("", leaks());
        KsimTest::TearDown();
    }
    Regs regs_;
    ksim_pci_function* f_ = nullptr;
};

TEST_F(Irq, ASharedLineRunsEveryHandlerInHardInterruptContext)
{
    const int irq = 40;
    ksim_pci_desc d = functionDesc(0x9002, irq, &regs_);
    f_ = ksim_pci_add(&d);
    // The first field says whether the handler claims the interrupt. mine does and other does not,
    // which the statistics below tell apart.
    ks_irq_cookie mine{ 1, 0, 0, 0, nullptr, nullptr }, other{ 0, 0, 0, 0, nullptr, nullptr },
        exclusive{ 1, 0, 0, 0, nullptr, nullptr };
    ASSERT_EQ(0, ks_request_irq(irq, &mine, 1));
    ASSERT_EQ(0, ks_request_irq(irq, &other, 1));
    // -16 is -EBUSY.
    EXPECT_EQ(-16, ks_request_irq(irq, &exclusive, 0)) << "an unshared request on a shared line";

    ksim_pci_intx(f_, 1);
    ASSERT_TRUE(waitFor([&] { return mine.calls > 0; }));
    // The line is level-triggered and would go on calling the handlers while it is high, so it is
    // lowered before waiting for idle. The number of rounds is not fixed, so the counts are
    // compared with each other.
    ksim_pci_intx(f_, 0);
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    EXPECT_TRUE(mine.saw_hardirq);
    EXPECT_TRUE(mine.saw_irqs_off);
    EXPECT_EQ(mine.calls, other.calls);
    ksim_irq_stats st;
    ksim_irq_stats_get(irq, &st);
    EXPECT_EQ(2, st.actions);
    EXPECT_EQ(mine.calls, st.deliveries);
    EXPECT_EQ(0, st.unhandled);
    long calls = 0, handled = 0;
    ASSERT_EQ(0, ksim_irq_action_stats(irq, 1, &calls, &handled));
    EXPECT_EQ(0, handled) << "the second handler never claimed";

    // Masked at the function, the level does not reach the line.
    long before = mine.calls;
    // Turns interrupts off at the function, as a driver would through its command register. The
    // level raised next must leave the call count unchanged.
    ks_pci_intx(ksim_pci_dev(f_), 0);
    ksim_pci_intx(f_, 1);
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    EXPECT_EQ(before, mine.calls);
    ksim_pci_intx(f_, 0);
    // Pulses the line itself and not the function, so the mask just set does not stop it.
    ksim_irq_pulse(irq);
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    EXPECT_EQ(before + 1, mine.calls) << "a pulse is one round";
    ks_free_irq(irq, &mine);
    ks_free_irq(irq, &other);
    // Freeing the same handler a second time finds nothing to remove and is reported.
    ks_free_irq(irq, &other);
    EXPECT_EQ(1, takeReports("already-free"));
}

void pulseLine(void* ctx)
{
    ksim_irq_pulse(*static_cast<int*>(ctx));
}

// A timed sleep that ran its course finds the interrupt an event raised
// within it handled, though the line's thread comes to the CPU 300 ms late.
TEST_F(Irq, ATimedSleepWaitsForALateLineThread)
{
    int irq = 42;
    ksim_pci_desc d = functionDesc(0x9005, irq, &regs_);
    f_ = ksim_pci_add(&d);
    ks_irq_cookie mine{ 1, 0, 0, 0, nullptr, nullptr };
    ASSERT_EQ(0, ks_request_irq(irq, &mine, 0));
    // Set before the event is scheduled, so that the pulse it makes already meets the slow thread.
    ksim_irq_thread_delay(irq, 300000000LL);
    ksim_event* ev = ksim_event_new(pulseLine, &irq);
    ksim_event_schedule_in(ev, 2000000LL);
    // The pulse comes at 2 ms, inside this 10 ms sleep, and the line's thread needs another 300 ms
    // of real time. A sleep that watched the clock alone would return with calls still at 0.
    ks_msleep(10);
    EXPECT_EQ(1, mine.calls);
    // The delay belongs to the line, so it is taken off again before the line is left.
    ksim_irq_thread_delay(irq, 0);
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 2000));
    ksim_event_free(ev);
    ks_free_irq(irq, &mine);
}

// What a hard handler finds of the model events: how many had run when it
// began, when it ended 100 ms of real time later and after a delay it made
// (in which one more comes due), and the clock at its first two looks.
struct HandlerLook {
    std::atomic<int> ran{ 0 };
    // -1 means the handler has not got that far, since a real count cannot be negative.
    int atStart = -1, atEnd = -1, afterDelay = -1;
    int64_t clockStart = 0, clockEnd = 0;
    ksim_event* inDelay = nullptr;
};

void countEvent(void* ctx)
{
    ++static_cast<HandlerLook*>(ctx)->ran;
}

void slowEvent(void* ctx)
{
    // The event is counted after its 50 ms, so a handler that began while it was still running
    // would find it missing from ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    countEvent(ctx);
}

void lookInHandler(void* ctx)
{
    auto* v = static_cast<HandlerLook*>(ctx);
    v->atStart = v->ran;
    v->clockStart = ksim_clock_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    v->atEnd = v->ran;
    v->clockEnd = ksim_clock_ns();
    // Due 1 ms from now, inside the 2 ms delay that follows. The delay lets the clock move, so
    // this event has to be counted by the time it returns.
    ksim_event_schedule_in(v->inDelay, 1000000LL);
    ks_udelay(2000);
    v->afterDelay = v->ran;
}

// A hard handler runs at one instant of the hardware's time, as in its few
// microseconds on a real CPU: the events due when it began have run (one
// of them behind an event that takes 50 ms of real time), and no other
// runs while the host keeps it 100 ms; a delay it makes lets the hardware
// run on.
TEST_F(Irq, AHardHandlerRunsAtOneInstantOfTheHardwaresTime)
{
    int irq = 43;
    ksim_pci_desc d = functionDesc(0x9006, irq, &regs_);
    f_ = ksim_pci_add(&d);
    HandlerLook look;
    ks_irq_cookie mine{ 1, 0, 0, 0, lookInHandler, &look };
    ASSERT_EQ(0, ks_request_irq(irq, &mine, 0));
    ksim_event *slow = ksim_event_new(slowEvent, &look), *due = ksim_event_new(countEvent, &look),
               *soon = ksim_event_new(countEvent, &look);
    look.inDelay = ksim_event_new(countEvent, &look);
    // Both events are due at once and are queued before the pulse, so the handler must find at
    // least these two done. The one at 1 ms may also have run by then, because slow holds things
    // up for 50 ms, so the check is a lower bound.
    ksim_event_schedule_in(slow, 0);
    ksim_event_schedule_in(due, 0);
    ksim_event_schedule_in(soon, 1000000LL);
    ksim_irq_pulse(irq);
    // The handler fills in look on another thread without a lock, so the results are read only
    // after the line has gone idle.
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 5000));
    EXPECT_LE(2, look.atStart) << "the events due when the line rose";
    EXPECT_EQ(look.atStart, look.atEnd) << "an event ran inside the handler";
    EXPECT_EQ(look.clockStart, look.clockEnd);
    EXPECT_LE(look.atEnd + 1, look.afterDelay) << "the event due within the handler's delay";
    for (ksim_event* e : { slow, due, soon, look.inDelay })
        ksim_event_free(e);
    ks_free_irq(irq, &mine);
}

TEST_F(Irq, ALineNobodyClaimsIsDisabled)
{
    const int irq = 41;
    ksim_pci_desc d = functionDesc(0x9003, irq, &regs_);
    f_ = ksim_pci_add(&d);
    ks_irq_cookie none{ 0, 0, 0, 0, nullptr, nullptr };
    ASSERT_EQ(0, ks_request_irq(irq, &none, 1));
    // The level is not lowered and no handler claims it, so the line is delivered again and again
    // until it is given up and disabled. That is also what lets the wait for idle finish.
    ksim_pci_intx(f_, 1);
    ASSERT_EQ(0, ksim_irq_wait_idle(irq, 5000));
    ksim_irq_stats st;
    ksim_irq_stats_get(irq, &st);
    EXPECT_EQ(1, st.disabled);
    EXPECT_GE(st.unhandled, 1000);
    EXPECT_EQ(1, takeReports("nobody cared"));
    ksim_pci_intx(f_, 0);
    ks_free_irq(irq, &none);
}

class Misc : public KsimTest {};

TEST_F(Misc, InflateRunsInsideItsWorkspace)
{
    std::vector<unsigned char> plain(100000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = static_cast<unsigned char>((i * 7) ^ (i >> 5));
    // compress2 takes the capacity in zlen and leaves the real compressed length there, so the
    // inflate calls use zlen and not z.size().
    uLongf zlen = compressBound(plain.size());
    std::vector<unsigned char> z(zlen);
    ASSERT_EQ(Z_OK, compress2(z.data(), &zlen, plain.data(), plain.size(), 9));
    std::vector<unsigned char> out(plain.size());
    EXPECT_EQ(long(plain.size()), ks_inflate(z.data(), zlen, out.data(), out.size()));
    EXPECT_EQ(plain, out);
    // An output buffer of 50000 bytes for 100000 bytes of data is filled and its size returned,
    // not an error.
    EXPECT_EQ(long(plain.size() / 2), ks_inflate(z.data(), zlen, out.data(), plain.size() / 2)) << "output full";
    // Flips every bit of one byte early in the stream, so the data no longer decodes and the
    // result must be negative.
    z[10] ^= 0xff;
    EXPECT_LT(ks_inflate(z.data(), zlen, out.data(), out.size()), 0);
    EXPECT_EQ("", leaks());
}

TEST_F(Misc, GpioLinesOfASimulatedChip)
{
    const unsigned base = 300;
    // -517 is the kernel's EPROBE_DEFER, which tells a driver that the chip may still appear.
    EXPECT_EQ(-517, ks_gpio_request_one(base, 0, "early")) << "no chip yet: try again later";
    ASSERT_EQ(0, ksim_gpio_add_lines(base, 4));
    ASSERT_EQ(0, ks_gpio_request_one(base, 2 /* out, high */, "led"));
    EXPECT_EQ(1, ksim_gpio_level(base));
    char label[16];
    EXPECT_EQ(1, ksim_gpio_requested(base, label, sizeof label));
    EXPECT_STREQ("led", label);
    EXPECT_EQ(-16, ks_gpio_request_one(base, 0, "again"));
    ks_gpio_set_raw(base, 0);
    EXPECT_EQ(0, ksim_gpio_level(base));

    ASSERT_EQ(0, ks_gpio_request_one(base + 1, 1 | 4 /* in, active low */, "button"));
    EXPECT_EQ(1, ksim_gpio_active_low(base + 1));
    // The line was requested as active low, yet the raw call gives the driven level 1 unchanged.
    ksim_gpio_drive(base + 1, 1);
    EXPECT_EQ(1, ks_gpio_get_raw(base + 1)) << "raw values ignore active-low";
    ks_gpio_free(base);
    ks_gpio_free(base + 1);
    ks_gpio_free(base + 1);
    EXPECT_EQ(1, takeReports("not requested"));
    // The chip covers 300 to 303. Unlike 300 before the chip was added, number 600 is refused as
    // invalid and not put off until later.
    EXPECT_EQ(-22, ks_gpio_request_one(600, 0, "x"));
    ksim_fault_arm(KSIM_FAULT_GPIO, 1);
    EXPECT_EQ(-16, ks_gpio_request_one(base + 2, 0, "x"));
    ksim_gpio_remove_lines(base, 4);
    EXPECT_EQ("", leaks());
}

TEST_F(Misc, PrintkKeepsLevels)
{
    // The log may hold earlier lines, so the messages of this test are found by counting on from
    // here.
    int first = ksim_printk_count();
    ks_printk_levels();
    struct {
        const char* text;
        int level;
    } want[] = { { "level three\n", 3 }, { "no level\n", -1 }, { "default level\n", -1 }, { "level seven\n", 7 } };
    for (int i = 0; i < 4; i++) {
        // -1 is a real answer, for a message without a level of its own, so another value marks a
        // level that was not filled in.
        int level = -9;
        EXPECT_EQ(want[i].text, logLine(first + i, &level));
        EXPECT_EQ(want[i].level, level);
    }
}

class Modules : public KsimTest {};

TEST_F(Modules, ParametersInformationAndReferences)
{
    ASSERT_EQ(0, ksim_module_load("ksimtest", "count=9 label=abc"));
    EXPECT_EQ(9, ks_param_count());
    char buf[64];
    EXPECT_GT(ksim_param_get("ksimtest", "label", buf, sizeof buf), 0);
    EXPECT_STREQ("abc", buf);
    ksim_param_get("ksimtest", "flag", buf, sizeof buf);
    EXPECT_STREQ("Y", buf);
    // A parameter can be changed while the module is loaded if its mode has a write bit: count is
    // 0644, while label is 0444 and gets -EACCES.
    EXPECT_EQ(0, ksim_param_set("ksimtest", "count", "5"));
    EXPECT_EQ(5, ks_param_count());
    EXPECT_EQ(-13, ksim_param_set("ksimtest", "label", "x")) << "mode 0444";
    EXPECT_EQ(0644, ksim_param_mode("ksimtest", "count"));
    ASSERT_EQ(0, ksim_modinfo("ksimtest", "license", 0, buf, sizeof buf));
    EXPECT_STREQ("GPL", buf);
    ASSERT_EQ(0, ksim_modinfo("ksimtest", "parm", 0, buf, sizeof buf));
    EXPECT_STREQ("count:A number", buf);
    // -17 is -EEXIST: the second load is refused and the first stays loaded, as the unload that
    // follows shows.
    EXPECT_EQ(-17, ksim_module_load("ksimtest", ""));
    EXPECT_EQ(0, ksim_module_unload("ksimtest"));

    ASSERT_EQ(0, ksim_module_load("ksimtest", ""));
    EXPECT_EQ(3, ks_param_count()) << "a new load starts from the defaults";
    EXPECT_EQ(0, ksim_module_unload("ksimtest"));
    // An unknown parameter gives -ENOENT and a value that does not parse gives -EINVAL. Neither
    // load leaves the module behind, so the last unload finds none.
    EXPECT_EQ(-2, ksim_module_load("ksimtest", "nosuch=1"));
    EXPECT_EQ(-22, ksim_module_load("ksimtest", "count=x"));
    EXPECT_EQ(-2, ksim_module_unload("ksimtest"));
}

class Pci : public KsimTest {};

TEST_F(Pci, TheDriverBindsTheFunctionsItsTableHolds)
{
    ASSERT_EQ(0, ksim_module_load("ksimtest", ""));
    EXPECT_TRUE(ksim_pci_driver_registered("ksimtest"));
    Regs regs, other_regs;
    // The probe counter is compared with its earlier value, since it need not start at 0. Of the
    // two functions added, only 0x5678 is to raise it.
    int probes = ks_pci_probes();
    ksim_pci_desc d = functionDesc(0x5678, 0, &regs);
    ksim_pci_function* f = ksim_pci_add(&d);
    ksim_pci_desc od = functionDesc(0x5679, 0, &other_regs);
    ksim_pci_function* other = ksim_pci_add(&od);
    EXPECT_EQ(0, ksim_pci_probe_result(f));
    EXPECT_EQ(1, ksim_pci_probe_result(other)) << "no driver for it";
    EXPECT_EQ(probes + 1, ks_pci_probes());
    ASSERT_TRUE(ksim_pci_region_owner(f, 0));
    EXPECT_STREQ("ksimtest", ksim_pci_region_owner(f, 0));
    EXPECT_TRUE(ksim_pci_command(f) & 0x2) << "memory decoding on";

    ks_bar_writel(0x10, 0xabcd);
    EXPECT_EQ(0xabcdu, ks_bar_readl(0x10));
    // One write and one read, so the probe left no entries of its own in the log. Entry 0 is the
    // write, with its offset and a width of 4 bytes.
    ASSERT_EQ(2, ksim_pci_log_count(f));
    ksim_mmio_access a;
    ksim_pci_log_get(f, 0, &a);
    EXPECT_EQ(1, a.write);
    EXPECT_EQ(0x10u, a.offset);
    EXPECT_EQ(4, a.width);

    // Unplugging runs the driver's remove while the function object still exists, so its state can
    // be looked at before it is destroyed.
    ksim_pci_unplug(f);
    EXPECT_EQ(0, ksim_pci_bound(f));
    EXPECT_EQ(0, ksim_pci_mappings(f)) << "the driver's remove ran";
    ksim_pci_destroy(f);
    ksim_pci_destroy(other);
    EXPECT_EQ(0, ksim_module_unload("ksimtest"));
    EXPECT_FALSE(ksim_pci_driver_registered("ksimtest"));
    EXPECT_EQ("", leaks());
}

TEST_F(Pci, ConfigSpaceRegionsAndDisabledFunctions)
{
    Regs regs;
    // Register 1 sits at byte offset 4, where the mapped read below expects 0x55.
    regs.r[1] = 0x55;
    ksim_pci_desc d = functionDesc(0x9004, 0, &regs);
    d.bars[2].size = 256;
    // Makes BAR 2 an I/O range beside the memory BAR 0, so that enabling the function has to turn
    // on both kinds of decoding.
    d.bars[2].io = 1;
    ksim_pci_function* f = ksim_pci_add(&d);
    void* pdev = ksim_pci_dev(f);
    uint32_t v = 0;
    ks_config_read(pdev, 0, 4, &v);
    // The first config dword holds the device id above the vendor id: 0x9004 and 0x1234. Offset
    // 0x2e is the subsystem id, set to 1 in functionDesc, and offset 0x34 points to the first
    // capability.
    EXPECT_EQ(0x90041234u, v);
    ks_config_read(pdev, 0x2e, 2, &v);
    EXPECT_EQ(1u, v);
    ks_config_read(pdev, 0x34, 1, &v);
    ASSERT_EQ(0x40u, v);
    ks_config_read(pdev, 0x40, 1, &v);
    EXPECT_EQ(0x10u, v) << "a PCI Express capability";

    ASSERT_EQ(0, ks_request_regions(pdev, "first"));
    // The first request took all the function's BARs under one name, so the second gets -EBUSY and
    // BAR 2 still belongs to \"first\".
    EXPECT_EQ(-16, ks_request_regions(pdev, "second"));
    EXPECT_STREQ("first", ksim_pci_region_owner(f, 2));
    ks_release_regions(pdev);

    ASSERT_EQ(0, ks_pci_enable(pdev));
    EXPECT_EQ(0x3, ksim_pci_command(f) & 0x3) << "memory and I/O decoding";
    void* bar = ks_map_bar(pdev, 0, 0);
    ASSERT_TRUE(bar);
    EXPECT_EQ(0x55u, ks_readl(bar, 4));
    ks_pci_disable(pdev);
    // The mapping is still there but the function no longer answers, as on a real bus. The access
    // is logged all the same, with dead set.
    EXPECT_EQ(0xffffffffu, ks_readl(bar, 4)) << "a disabled function reads all-ones";
    ksim_mmio_access a;
    ksim_pci_log_get(f, ksim_pci_log_count(f) - 1, &a);
    EXPECT_EQ(1, a.dead);
    ks_unmap(bar);
    // After the unmap the address itself is no longer valid, which is reported, unlike the read
    // from the disabled function.
    ks_readl(bar, 4);
    EXPECT_EQ(1, takeReports("not mapped"));
    ksim_pci_destroy(f);
    EXPECT_EQ("", leaks());
}

} // namespace
