// The operating-system services layer against its edge cases, with ksim's
// context checks on: locks, the board's I/O lock, events, threads, time,
// memory, user copies, GPIO lines and BAR access.
#include "ksim_gtest.h"
#include "shim.h"
#include "testcard.h"
#include "testcard_regs.h"

#include <merlin/log.h>
#include <merlin/os.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Reads the simulated clock, so a span between two calls follows ksim_clock_set_rate rather than
// real time. The division drops fractions of a millisecond, but a span of at least 1000 ms still
// never shows as less than 1000.
int64_t virtualMs()
{
    return ksim_clock_ns() / 1000000;
}

// Tests here change the log level and the clock rate, which outlive a single test. The fixture
// therefore saves the level and puts both back, so tests need not restore them even when an
// assertion ends them early.
class OsTest : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        level_ = kslcom_log_level;
    }
    void TearDown() override
    {
        kslcom_log_level = level_;
        ksim_clock_set_rate(1);
        // Each test has to release everything it created before it returns, since anything left
        // over fails here.
        EXPECT_EQ("", leaks());
        KsimTest::TearDown();
    }
    int level_ = 2;
};

// The main thread holds the lock twice while a second thread first tries to unlock it and then
// blocks on it. The flag got tells when the second thread finally gets in, which must take both of
// the holder's unlocks.
TEST_F(OsTest, TheLockOwnerTakesItAgainAndOthersCannotUnlockIt)
{
    os_lock* l = os_lock_create();
    ASSERT_TRUE(l);
    os_lock_lock(l);
    os_lock_lock(l);
    EXPECT_TRUE(os_lock_is_locked(l));
    EXPECT_NE(nullptr, os_lock_owner(l));
    std::atomic<bool> got{ false }, tried{ false };
    std::thread other([&] {
        os_lock_unlock(l); // not the owner: changes nothing
        // The lock is held at this point, yet both queries deny it: they answer for the calling
        // thread, not for the lock as a whole. The same calls in the holder gave true and a
        // non-null owner.
        EXPECT_FALSE(os_lock_is_locked(l));
        EXPECT_EQ(nullptr, os_lock_owner(l));
        // Set after the foreign unlock and before the blocking call, so the main thread knows the
        // unlock was attempted before it checks that its lock still holds.
        tried = true;
        os_lock_lock(l);
        got = true;
        os_lock_unlock(l);
    });
    ASSERT_TRUE(waitFor([&] { return tried.load(); }));
    // Gives the other thread time to get through if the lock were wrongly free; without the pause,
    // got could be false just because that thread had not run yet.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got);
    os_lock_unlock(l);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got) << "taken twice, it needs two unlocks";
    os_lock_unlock(l);
    other.join();
    EXPECT_TRUE(got);
    os_lock_delete(l);
    os_lock_delete(nullptr);
}

TEST_F(OsTest, PerformIoRunsUnderTheBoardLockUnlessTheBoardIsRefused)
{
    board* b = mt_fake_board(nullptr);
    ASSERT_TRUE(b);
    struct {
        uint32_t status;
        // Bits 0x2 and 0x40 each refuse the call with -19 (ENODEV), alone or together as 0x42.
        // Bits 0x4 and 0x38 are outside the mask, so the function runs and its 5 comes back.
        int result;
    } cases[] = { { 0, 5 }, { 0x2, -19 }, { 0x40, -19 }, { 0x42, -19 }, { 0x4, 5 }, { 0x38, 5 } };
    for (auto& c : cases) {
        mt_board_set_status(b, c.status);
        // Starts at a value that is neither held nor free, so the check for 1 passes only if the
        // function really ran and wrote its answer.
        int locked = -1;
        EXPECT_EQ(c.result, mt_perform_io(b, OS_IO_REFUSED_MASK, &locked)) << "status " << c.status;
        if (c.result == 5) {
            EXPECT_EQ(1, locked) << "the function runs with the board lock held";
        }
    }
    mt_board_set_status(b, 0);
    EXPECT_FALSE(os_have_io_lock(b));
    os_board_lock(b);
    EXPECT_TRUE(os_have_io_lock(b));
    int locked = 0;
    EXPECT_EQ(5, mt_perform_io(b, OS_IO_REFUSED_MASK, &locked)) << "the owner may call in again";
    os_board_unlock(b);
    EXPECT_FALSE(os_have_io_lock(b));
    // A missing function and a missing board both give -22 (EINVAL), while the lock query simply
    // answers false for a null board.
    EXPECT_EQ(-22, os_perform_io(OS_IO_REFUSED_MASK, nullptr, b, nullptr, nullptr, nullptr));
    EXPECT_EQ(-22, mt_perform_io(nullptr, OS_IO_REFUSED_MASK, &locked));
    EXPECT_FALSE(os_have_io_lock(nullptr));
    mt_fake_board_free(b);
}

// Timeouts are in milliseconds: 0 polls, -1 waits without limit, and an expired wait gives -110
// (ETIMEDOUT). A successful wait does not consume the event, and setting it twice still needs only
// one reset.
TEST_F(OsTest, EventsStaySetUntilReset)
{
    os_event* e = os_event_create(nullptr);
    ASSERT_TRUE(e);
    int64_t t0 = virtualMs();
    EXPECT_EQ(-110, os_event_wait(e, 0));
    EXPECT_LT(virtualMs() - t0, 100) << "timeout 0 does not sleep";
    os_event_set(e);
    os_event_set(e);
    EXPECT_TRUE(os_event_is_set(e));
    EXPECT_EQ(0, os_event_wait(e, 0));
    EXPECT_EQ(0, os_event_wait(e, -1)) << "a wait after a set returns at once";
    os_event_reset(e);
    EXPECT_FALSE(os_event_is_set(e));
    // At this rate 1000 virtual milliseconds pass in about 10 real ones. It is raised only now
    // because the 100 ms bound on the zero timeout above would otherwise allow just 1 ms of real
    // time.
    ksim_clock_set_rate(100);
    t0 = virtualMs();
    EXPECT_EQ(-110, os_event_wait(e, 1000));
    EXPECT_GE(virtualMs() - t0, 1000);
    os_event_delete(e);
    os_event_delete(nullptr);
}

TEST_F(OsTest, ASetFromInterruptContextReleasesEveryWaiter)
{
    os_event* e = os_event_create(nullptr);
    std::vector<std::thread> waiters;
    std::atomic<int> returned{ 0 }, ok{ 0 };
    // One waiter has no timeout and two have a long one, so a single set must release both kinds.
    // Each thread copies i because the loop goes on changing it.
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&, i] {
            // The comparison binds tighter than the addition, so ok grows by 1 for a wait that
            // returned 0 and by nothing for one that timed out.
            ok += os_event_wait(e, i == 0 ? -1 : 60000) == 0;
            returned++;
        });
    // Lets the threads reach their wait, so that the set below wakes sleepers instead of merely
    // being found already set.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(0, returned);
    ksim_run_in_irq([](void* ev) { os_event_set(static_cast<os_event*>(ev)); }, e);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(3, ok);
    ksim_run_in_irq([](void* ev) { os_event_reset(static_cast<os_event*>(ev)); }, e);
    EXPECT_FALSE(os_event_is_set(e));
    os_event_delete(e);
}

// The saved interrupt state of a lock's holder must survive a waiter that
// takes the lock from interrupt context on another CPU.
TEST_F(OsTest, TheHoldersInterruptStateSurvivesAWaitingInterrupt)
{
    struct Shared {
        os_spinlock* lock;
        std::atomic<int> phase{ 0 };
    } s;
    s.lock = os_spinlock_create();
    ASSERT_TRUE(s.lock);
    os_spinlock_lock(s.lock);
    EXPECT_TRUE(mt_irqs_disabled());
    std::thread irq([&] {
        ksim_run_in_irq(
            [](void* p) {
                auto* sh = static_cast<Shared*>(p);
                // Announced before the lock is tried, because the handler cannot report anything
                // while it spins.
                sh->phase = 1;
                os_spinlock_lock(sh->lock);
                os_spinlock_unlock(sh->lock);
                sh->phase = 2;
            },
            &s);
    });
    ASSERT_TRUE(waitFor([&] { return s.phase == 1; }));
    std::this_thread::sleep_for(20ms); // the waiter spins on the lock
    // If the waiter stored its own state in the lock before acquiring it, this unlock would
    // restore that state and leave interrupts disabled here.
    os_spinlock_unlock(s.lock);
    EXPECT_FALSE(mt_irqs_disabled()) << "the holder gets its own state back";
    irq.join();
    EXPECT_EQ(2, s.phase);
    os_spinlock_delete(s.lock);
}

TEST_F(OsTest, SleepingServicesAreRefusedInInterruptContext)
{
    os_lock* l = os_lock_create();
    os_event* e = os_event_create(nullptr);
    ksim_run_in_irq([](void* lock) { os_lock_lock(static_cast<os_lock*>(lock)); os_lock_unlock(static_cast<os_lock*>(lock)); }, l);
    // Taking and releasing the lock together must give exactly one report. Collecting the reports
    // here and after the sleep also lets the last check expect a count of 0.
    EXPECT_EQ(1, takeReports("sleeping function called from invalid context"));
    ksim_run_in_irq([](void*) { os_sleep(1); }, nullptr);
    EXPECT_GE(takeReports("sleeping function called from invalid context"), 1);
    ksim_run_in_irq(
        [](void* ev) {
            os_udelay(10);
            void* p = os_mem_alloc_irqsafe(64);
            os_mem_free_irqsafe(p, 64);
            os_event_set(static_cast<os_event*>(ev));
        },
        e);
    EXPECT_EQ(0, ksim_reports()) << "these are interrupt-safe";
    os_event_delete(e);
    os_lock_delete(l);
}

// Thread body for the tests below: state is 1 once it runs and 2 once its stop event has released
// it. The wait has no timeout, so only the stop event ends it, and the caller's state must outlive
// the thread.
int waitForStop(driver_thread* t, void* arg)
{
    auto* state = static_cast<std::atomic<int>*>(arg);
    *state = 1;
    os_event_wait(driver_thread_stop_event(t), -1);
    *state = 2;
    return 0;
}

TEST_F(OsTest, AThreadRunsUntilStoppedAndEndsThroughKthreadStop)
{
    std::atomic<int> state{ 0 };
    driver_thread* t = os_driver_thread_start(nullptr, "mrl-test", waitForStop, &state);
    ASSERT_TRUE(t);
    ASSERT_TRUE(waitFor([&] { return state == 1; }));
    ksim_counts mid;
    ksim_counts_get(&mid);
    EXPECT_EQ(before_.kthreads + 1, mid.kthreads);
    EXPECT_FALSE(os_event_is_set(driver_thread_exit_event(t)));
    os_driver_thread_stop(t);
    // Read without waiting: the stop call returns only after the function has finished. The thread
    // object is still valid then, so its exit event can be queried until the release.
    EXPECT_EQ(2, state);
    EXPECT_TRUE(os_event_is_set(driver_thread_exit_event(t)));
    ksim_counts_get(&mid);
    EXPECT_EQ(before_.kthreads, mid.kthreads) << "the kernel thread has ended, not only its function";
    driver_thread_release(t);
}

TEST_F(OsTest, AThreadThatCannotStartLeavesNothingBehind)
{
    std::atomic<int> state{ 0 };
    ksim_fault_arm(KSIM_FAULT_THREAD, 1);
    EXPECT_FALSE(os_driver_thread_start(nullptr, "mrl-test", waitForStop, &state));
    EXPECT_EQ("", leaks()) << "both events are freed with the thread object";
    // Fails the first allocation of a start, then the second, and so on. The loop ends at the
    // first n that is never reached: with k allocations in a start, rounds 1 to k must fail
    // cleanly and round k + 1 succeeds.
    for (long n = 1;; n++) {
        ksim_fault_arm(KSIM_FAULT_ALLOC, n);
        driver_thread* t = os_driver_thread_start(nullptr, "mrl-test", waitForStop, &state);
        bool hit = ksim_fault_hit(nullptr, nullptr, 0);
        ksim_fault_disarm();
        if (!hit) {
            ASSERT_TRUE(t);
            os_driver_thread_stop(t);
            driver_thread_release(t);
            break;
        }
        EXPECT_FALSE(t) << "allocation " << n;
        EXPECT_EQ("", leaks()) << "allocation " << n;
        EXPECT_EQ(0, state) << "the function never ran";
    }
}

TEST_F(OsTest, TimeFollowsTheMonotonicClock)
{
    int64_t t0 = os_get_time();
    // The argument is in nanoseconds: 2500 ms is 2,500,000,000, too large for a 32-bit int, hence
    // the LL. The upper bound of 2600 leaves 100 ms for time that passes between the two readings.
    ksim_clock_advance(2500LL * 1000000);
    int64_t t1 = os_get_time();
    EXPECT_GE(t1 - t0, 2500);
    EXPECT_LT(t1 - t0, 2600);
    ksim_clock_set_rate(100);
    t0 = os_get_time();
    os_sleep(1000);
    EXPECT_GE(os_get_time() - t0, 1000);
}

TEST_F(OsTest, PageAllocationsStayWithinTheLargestOrder)
{
    struct {
        size_t size;
        // An order n stands for 2^n pages of 4096 bytes. Three pages round up to four, order 2; 4
        // MiB is 1024 pages, order 10, the largest; one byte more gives -1. Size 0 still counts as
        // one page.
        int order;
    } cases[] = {
        { 0, 0 },           { 1, 0 },  { 4096, 0 },         { 4097, 1 }, { 8192, 1 }, { 3 * 4096, 2 },
        { 4u << 20, 10 },   { (4u << 20) + 1, -1 },         { 8u << 20, -1 },          { (8u << 20) + 1, -1 },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.order, KSL_SIZE2ORDER(c.size)) << c.size;

    void* big = os_mem_alloc_pages(4u << 20);
    ASSERT_TRUE(big);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(big) % 4096);
    static_cast<char*>(big)[(4u << 20) - 1] = 1;
    os_mem_free_pages(big, 4u << 20);
    EXPECT_FALSE(os_mem_alloc_pages((4u << 20) + 1));
    EXPECT_FALSE(os_mem_alloc_pages(8u << 20));
    EXPECT_EQ(0, ksim_reports()) << "no order the allocator refuses is asked for";
    os_mem_free_pages(nullptr, 4096);
}

TEST_F(OsTest, DmaMemoryIsWholeReservedPages)
{
    // 10000 bytes round up to three pages, 12288 bytes, so the last usable offset is 12287. The
    // free call takes the size requested, not the rounded one.
    char* p = static_cast<char*>(os_mem_alloc_dma(10000));
    ASSERT_TRUE(p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 4096);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(ksim_page_reserved(p + i * 4096)) << "page " << i;
    p[3 * 4096 - 1] = 1; // the rounded-up tail is usable
    os_mem_free_dma(p, 10000);
    EXPECT_FALSE(os_mem_alloc_dma(0));
    os_mem_free_dma(nullptr, 10);

    void* k = kslcom_malloc(100000);
    ASSERT_TRUE(k);
    EXPECT_TRUE(ksim_kernel_address(k));
    kslcom_free(k);
    kslcom_free(nullptr);
}

TEST_F(OsTest, UserCopiesRefuseBadRanges)
{
    // Three pages with different rights: the first stays readable and writable, the middle one
    // becomes a hole, and the last is made read-only.
    char* user = static_cast<char*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, user);
    munmap(user + 4096, 4096);
    mprotect(user + 2 * 4096, 4096, PROT_READ);
    strcpy(user, "from user space");
    void* kernel = os_mem_alloc_irqsafe(64);
    char buf[64] = {};

    EXPECT_EQ(0, os_copyin(user, buf, 16));
    EXPECT_STREQ("from user space", buf);
    EXPECT_EQ(0, os_copyout("to user", user + 100, 8));
    EXPECT_STREQ("to user", user + 100);
    struct {
        const char* what;
        const void* addr;
        size_t n;
    } bad[] = {
        { "into an unmapped page", user + 4096 - 8, 16 },
        { "wrapping", reinterpret_cast<void*>(~uintptr_t(0) - 8), 16 },
        { "beyond the address limit", reinterpret_cast<void*>(uintptr_t(1) << 47), 8 },
        { "a kernel pointer", kernel, 16 },
    };
    for (auto& c : bad) {
        EXPECT_EQ(-14, os_copyin(c.addr, buf, c.n)) << c.what;
        EXPECT_EQ(-14, os_copyout(buf, const_cast<void*>(c.addr), c.n)) << c.what;
    }
    EXPECT_EQ(0, os_copyin(user + 2 * 4096, buf, 8)) << "a read-only page can be read";
    EXPECT_EQ(-14, os_copyout(buf, user + 2 * 4096, 8));
    os_mem_free_irqsafe(kernel, 64);
    munmap(user, 4096);
    munmap(user + 2 * 4096, 4096);
}

TEST_F(OsTest, GpioLinesWithActiveLow)
{
    const unsigned base = 100;
    ASSERT_EQ(0, ksim_gpio_add_lines(base, 8));
    kslcom_log_level = 3;

    os_gpio* out_low = os_gpio_create_out(base, 1, 1);
    ASSERT_TRUE(out_low);
    // The value passed is logical and the level is physical: with active-low set, 1 becomes level
    // 0 and reading gives 1 again. The line at base + 1 has no inversion, so 1 stays 1.
    EXPECT_EQ(0, ksim_gpio_level(base)) << "value 1 on an active-low line drives it low";
    EXPECT_EQ(1, os_gpio_get(out_low));
    EXPECT_EQ(1, ksim_gpio_active_low(base));
    char label[16];
    ASSERT_TRUE(ksim_gpio_requested(base, label, sizeof label));
    EXPECT_STREQ("default", label);
    os_gpio_set(out_low, 0);
    EXPECT_EQ(1, ksim_gpio_level(base));
    EXPECT_EQ(0, os_gpio_get(out_low));

    os_gpio* out_high = os_gpio_create_out(base + 1, 1, 0);
    EXPECT_EQ(1, ksim_gpio_level(base + 1));
    os_gpio* in_low = os_gpio_create_in(base + 2, 1);
    ASSERT_TRUE(in_low);
    EXPECT_FALSE(ksim_gpio_is_output(base + 2));
    ksim_gpio_drive(base + 2, 0);
    EXPECT_EQ(1, os_gpio_get(in_low));
    ksim_gpio_drive(base + 2, 1);
    EXPECT_EQ(0, os_gpio_get(in_low));

    // Marks the current end of the log, so the searches below match only messages printed from
    // here on.
    int from = ksim_printk_count();
    EXPECT_FALSE(os_gpio_create_out(base, 0, 0));
    EXPECT_TRUE(logged("MRL: Can't request GPIO 100, error -16\n", from));
    EXPECT_FALSE(os_gpio_create_in(base + 8, 0)) << "a line no chip has";
    EXPECT_TRUE(logged("MRL: Can't request GPIO 108, error -517\n", from));
    EXPECT_EQ(-19, os_gpio_get(nullptr));
    os_gpio_set(nullptr, 1);
    os_gpio_delete(out_low);
    os_gpio_delete(out_high);
    os_gpio_delete(in_low);
    os_gpio_delete(nullptr);
    EXPECT_FALSE(ksim_gpio_requested(base, nullptr, 0));
    ksim_gpio_remove_lines(base, 8);
}

TEST_F(OsTest, BarMappingsAndRegisterAccess)
{
    testcard_options opt{};
    opt.device = 0x1111; // no driver binds it
    opt.serial = 4242;
    testcard* card = testcard_create(&opt);
    // The same options are reused with BAR0 as I/O ports, giving a second card whose BAR0 the
    // mapping call must refuse.
    opt.bar0_io = 1;
    testcard* io_card = testcard_create(&opt);
    void* pdev = ksim_pci_dev(testcard_function(card));
    ASSERT_EQ(0, mt_pci_enable(pdev));
    board* b = mt_fake_board(pdev);
    board* io_b = mt_fake_board(ksim_pci_dev(testcard_function(io_card)));

    os_pci_bar* bar = os_pci_bar_map(b, 0, 0);
    ASSERT_TRUE(bar);
    EXPECT_EQ(uint32_t(TESTCARD_BAR0_SIZE), os_pci_bar_length(bar)) << "max_length 0 maps the whole BAR";
    EXPECT_EQ(4242u, os_pci_readl(bar, TC_SERIAL));
    EXPECT_EQ(0x55551111u, os_pci_readl(bar, TC_ID));
    os_pci_writel(bar, TC_SCRATCH, 0xfeedbeef);
    EXPECT_EQ(0xfeedbeefu, os_pci_readl(bar, TC_SCRATCH));
    os_pci_writew(bar, TC_SCRATCH16, 0xcafe);
    EXPECT_EQ(0xcafeu, os_pci_readw(bar, TC_SCRATCH16));
    os_pci_writeb(bar, TC_SCRATCH8, 0x5a);
    EXPECT_EQ(0x5au, os_pci_readb(bar, TC_SCRATCH8));
    // A nonzero limit caps the mapping at 256 bytes, while the full mapping of the same BAR stays
    // in place beside it.
    os_pci_bar* part = os_pci_bar_map(b, 0, 0x100);
    ASSERT_TRUE(part);
    EXPECT_EQ(0x100u, os_pci_bar_length(part));
    os_pci_bar* whole = os_pci_bar_map(b, 4, 0x100000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(uint32_t(TESTCARD_BAR4_SIZE), os_pci_bar_length(whole)) << "a larger max_length maps the BAR";

    int from = ksim_printk_count();
    EXPECT_FALSE(os_pci_bar_map(io_b, 0, 0));
    // The flags are in hex and contain 0x100, the kernel's mark for an I/O port resource. The
    // length is fine, so the type alone causes the refusal.
    EXPECT_TRUE(logged("MRL: merlin resource mismatch for BAR0 (len=4096, flags=40101)\n", from));
    EXPECT_FALSE(os_pci_bar_map(b, 2, 0)) << "no BAR there";
    EXPECT_TRUE(logged("MRL: merlin resource mismatch for BAR2 (len=0, flags=0000)\n", from));
    // BAR0 mapped before, so only the injected fault can stop it now; the message differs from the
    // mismatch one because the resource itself passed the check.
    ksim_fault_arm(KSIM_FAULT_MAP, 1);
    EXPECT_FALSE(os_pci_bar_map(b, 0, 0));
    EXPECT_TRUE(logged("MRL: merlin failed to map BAR0 4096\n", from));

    os_pci_bar_unmap(bar);
    os_pci_bar_unmap(part);
    os_pci_bar_unmap(whole);
    os_pci_bar_unmap(nullptr);
    // Counted after all three mappings are undone and while the card still exists; the boards,
    // which were made from the cards' devices, are then freed before the cards.
    EXPECT_EQ(0, ksim_pci_mappings(testcard_function(card)));
    mt_fake_board_free(b);
    mt_fake_board_free(io_b);
    mt_pci_disable(pdev);
    testcard_destroy(card);
    testcard_destroy(io_card);
}

} // namespace
