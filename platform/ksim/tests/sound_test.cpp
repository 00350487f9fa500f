// ksim's ALSA surface with a small test sound card (ksnd.c): cards and
// their registration and free, refinement against the hardware and the
// driver's constraints, the PCM state machine, periods from other contexts,
// overruns, stopping and closing under way, controls, and the device files
// under snd/ with ALSA's ioctls.
#include "ksnd.h"
#include "ksim_gtest.h"

#include <ksim/sound.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <sound/asound.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// The format constants are masks with one bit per ALSA format number, so S16 (number 2) is bit 2
// and the three can be combined with |. They are 64 bits wide because the format space is; the
// ioctl tests cast them down to the 32-bit word that holds these low bits.
const uint64_t kU8 = 1ull << 1, kS16 = 1ull << 2, kS24 = 1ull << 6;
// These rates are ALSA's rate bits, not rates in hertz: they go into ksnd_config.rates, while the
// tests compare the refined interval with plain numbers such as 44100.
const unsigned kRate8000 = 1u << 1, kRate44100 = 1u << 6, kRate48000 = 1u << 7;
const uint64_t kRwInterleaved = 1ull << KSIM_SND_ACCESS_RW_INTERLEAVED;

// A board-like capture: 16- or 24-bit stereo at 44.1 or 48 kHz, periods and
// buffers in steps of 8 KB, 256 KB preallocated.
ksnd_config boardLike()
{
    // Everything not set below stays zero and takes the meaning ksnd.h gives to zero: one PCM, one
    // substream, "Test Card" as the short name and no misbehaviour. The index has to be set,
    // because zero would ask for card 0 instead of the first free one.
    ksnd_config c{};
    c.index = -1;
    c.formats = kS16 | kS24;
    c.rates = kRate44100 | kRate48000;
    c.channels_min = c.channels_max = 2;
    // The 2 MB limit is larger than the 256 KB preallocated at the end, so the preallocation is
    // what bounds the buffer in the tests. It also brings the most periods down from 256 to 32,
    // since 262144 / 8192 = 32. Changing prealloc therefore changes the numbers that the
    // refinement tests expect.
    c.buffer_bytes_max = 0x200000;
    c.period_bytes_min = 8192;
    c.period_bytes_max = 0x100000;
    c.periods_min = 2;
    c.periods_max = 256;
    c.byte_step = 8192;
    c.integer_periods = 1;
    c.prealloc = 0x40000;
    return c;
}

ksim_snd_hw_params anySpace()
{
    ksim_snd_hw_params p;
    ksim_snd_hw_any(&p);
    return p;
}

// 16-bit stereo at 48 kHz (4 bytes a frame), with the given period and
// buffer bytes (0: the kernel chooses).
int setup(ksim_snd_pcm* s, unsigned period_bytes, unsigned buffer_bytes, ksim_snd_hw_params* out = nullptr)
{
    // It starts from the whole space and pins only the format, the rate and the sizes asked for;
    // the channels are left to the hardware, which has to offer a single count for the 4-byte
    // frame to hold. Cards without 48 kHz or S16 need their own hw_params call, as the mono 8 kHz
    // test makes.
    ksim_snd_hw_params p = anySpace();
    p.formats = kS16;
    ksim_snd_hw_set(&p.rate, 48000);
    if (period_bytes)
        ksim_snd_hw_set(&p.period_bytes, period_bytes);
    if (buffer_bytes)
        ksim_snd_hw_set(&p.buffer_bytes, buffer_bytes);
    int rc = ksim_snd_pcm_hw_params(s, &p);
    // The caller gets the parameters back whether or not the call succeeded, so they describe a
    // chosen configuration only when the result is 0.
    if (out)
        *out = p;
    return rc;
}

// An error comes back in place of the state, as a negative number, so one comparison checks both
// that the call worked and which state it found. The status call also looks at the hardware
// pointer, so asking for the state can itself move a running stream to XRUN.
int stateOf(ksim_snd_pcm* s)
{
    ksim_snd_pcm_status st;
    int rc = ksim_snd_pcm_get_status(s, &st);
    return rc < 0 ? rc : st.state;
}

ksim_snd_pcm_status statusOf(ksim_snd_pcm* s)
{
    // The record starts zeroed because the check below does not end the test: after a failed call
    // the caller compares zeros rather than uninitialised memory.
    ksim_snd_pcm_status st{};
    EXPECT_EQ(0, ksim_snd_pcm_get_status(s, &st));
    return st;
}

ksnd_counts countsOf(ksnd* k, int pcm = 0)
{
    // The counters run for the whole life of the card and over every open of the PCM, so a test
    // that opens several streams has to compare differences or expected totals.
    ksnd_counts c;
    ksnd_counts_get(k, pcm, &c);
    return c;
}

// Frames of 16-bit stereo carry their serial number: first, first + 1, ...
::testing::AssertionResult serials(const std::vector<uint32_t>& frames, size_t n, uint32_t first)
{
    // Only the first n entries are looked at, and the vector must hold at least that many. With n
    // = 64 and first = 100 it expects frames[0] to be 100 and frames[63] to be 163, and the first
    // mismatch ends the check with its position.
    for (size_t i = 0; i < n; i++)
        if (frames[i] != first + i)
            return ::testing::AssertionFailure() << "frame " << i << " is " << frames[i] << ", not " << first + i;
    return ::testing::AssertionSuccess();
}

// Base of the sound fixtures: it loads the test module, adds a PCI function for the cards to sit
// on, and keeps a list of the cards and streams a test makes so that whatever is left gets
// released. Each test ends with a check that the number of cards and ksim's resource counts are
// back at their starting values, so a leak in any test shows up in that test.
class Sound : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        ASSERT_EQ(0, ksim_module_load("ksimsnd", ""));
        ksim_pci_desc d{};
        d.vendor = 0x1234;
        d.device = 0x5a5a;
        d.class_code = 0x040100;
        f_ = ksim_pci_add(&d);
        pdev_ = ksim_pci_dev(f_);
        // Both baselines are taken after the module and the PCI function exist, so what those two
        // hold is not mistaken for a leak. TearDown has to compare before it removes them, for the
        // same reason.
        cards_ = ksim_snd_card_count();
        ksim_counts_get(&base_);
    }

    void TearDown() override
    {
        // Streams go before cards, because ksnd_free with wait set does not return while a stream
        // of the card is open. The loop calls ksim_snd_pcm_close directly, since close() would
        // erase from the vector being walked.
        for (auto* s : streams_)
            ksim_snd_pcm_close(s);
        streams_.clear();
        for (auto* k : made_)
            ksnd_free(k, 1);
        made_.clear();
        ksim_clock_set_rate(1);
        // The checks come after the last card is freed and before the PCI function and the module
        // go, which is the same situation in which SetUp took the baseline.
        EXPECT_EQ(cards_, ksim_snd_card_count());
        EXPECT_EQ("", since(base_));
        ksim_pci_destroy(f_);
        EXPECT_EQ(0, ksim_module_unload("ksimsnd"));
        KsimTest::TearDown();
    }

    static std::string since(const ksim_counts& then)
    {
        // The result is the text of the differences, or an empty string when there are none.
        // Comparing it with "" makes a failing test print which counts differ.
        ksim_counts now;
        ksim_counts_get(&now);
        char buf[1024];
        return ksim_counts_diff(&then, &now, buf, sizeof buf) ? std::string(buf) : std::string();
    }

    ksnd* make(const ksnd_config& c, bool reg = true)
    {
        // The flag is turned round on the way, since ksnd_create takes no_register. A failure is
        // recorded but the test goes on with a null pointer, so callers assert on the result;
        // tests that expect a failure call ksnd_create themselves.
        int err = 0;
        ksnd* k = ksnd_create(pdev_, &c, !reg, &err);
        EXPECT_TRUE(k) << "ksnd_create: " << err;
        if (k)
            made_.push_back(k);
        return k;
    }

    int freeCard(ksnd* k, bool wait)
    {
        // The card leaves the list before it is freed, because the handle is gone afterwards and
        // TearDown would otherwise free it a second time.
        made_.erase(std::remove(made_.begin(), made_.end(), k), made_.end());
        return ksnd_free(k, wait);
    }

    ksim_snd_pcm* open(ksnd* k, int device = 0)
    {
        // This always opens for capture and expects success; the stream is remembered for
        // TearDown. Opens that are meant to fail call ksim_snd_pcm_open directly, and their null
        // streams never enter the list.
        ksim_snd_pcm* s = nullptr;
        EXPECT_EQ(0, ksim_snd_pcm_open(ksnd_card_number(k), device, KSIM_SND_CAPTURE, &s));
        if (s)
            streams_.push_back(s);
        return s;
    }

    void close(ksim_snd_pcm* s)
    {
        // As with cards, the stream is forgotten before it is closed, so TearDown cannot close it
        // again.
        streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
        EXPECT_EQ(0, ksim_snd_pcm_close(s));
    }

    ksim_pci_function* f_ = nullptr;
    void* pdev_ = nullptr;
    int cards_ = 0;
    ksim_counts base_{};
    // Cards and streams that TearDown still has to release. Anything added or removed outside
    // make, open, close and freeCard must keep these lists in step by hand, as some tests do.
    std::vector<ksnd*> made_;
    std::vector<ksim_snd_pcm*> streams_;
};

// ---- cards

class SoundCard : public Sound {};

TEST_F(SoundCard, RegistrationMakesTheCardAndItsPcmsVisible)
{
    ksnd_config c = boardLike();
    c.pcms = 2;
    ksnd* k = make(c, false);
    ASSERT_TRUE(k);
    int n = ksnd_card_number(k);
    // An unregistered card already counts and can be asked about by number, but looking up or
    // opening its PCMs gives -ENODEV until it is registered.
    EXPECT_EQ(cards_ + 1, ksim_snd_card_count());
    ksim_snd_card_info info;
    ASSERT_EQ(0, ksim_snd_card_get_info(n, &info));
    EXPECT_EQ(0, info.registered);
    ksim_snd_pcm_info pi;
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_get_info(n, 0, KSIM_SND_CAPTURE, &pi)) << "an unregistered card is not seen";
    ksim_snd_pcm* s = nullptr;
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_open(n, 0, KSIM_SND_CAPTURE, &s));

    ASSERT_EQ(0, ksnd_register(k));
    ASSERT_EQ(0, ksim_snd_card_get_info(n, &info));
    EXPECT_EQ(1, info.registered);
    EXPECT_STREQ("ksnd", info.driver);
    EXPECT_STREQ("Test Card", info.shortname);
    EXPECT_STREQ("Card", info.id) << "the last word of the short name";
    // The walk over the devices starts from -1 and gives the next device after the one passed in;
    // -1 as the answer marks the end. With two PCMs it goes -1, 0, 1, -1.
    EXPECT_EQ(0, ksim_snd_pcm_next_device(n, -1));
    EXPECT_EQ(1, ksim_snd_pcm_next_device(n, 0));
    EXPECT_EQ(-1, ksim_snd_pcm_next_device(n, 1));

    ASSERT_EQ(0, ksim_snd_pcm_get_info(n, 1, KSIM_SND_CAPTURE, &pi));
    EXPECT_STREQ("ksnd.1", pi.id);
    EXPECT_STREQ("Test capture 1", pi.name);
    EXPECT_STREQ("subdevice #0", pi.subname);
    EXPECT_EQ(1, pi.subdevices);
    EXPECT_EQ(1, pi.subdevices_avail);
    // The errors tell apart what is missing: -ENOENT when the device exists but has no substreams
    // in that direction, -ENXIO when the card has no such device.
    EXPECT_EQ(-ENOENT, ksim_snd_pcm_get_info(n, 1, KSIM_SND_PLAYBACK, &pi)) << "no playback substreams";
    EXPECT_EQ(-ENXIO, ksim_snd_pcm_get_info(n, 2, KSIM_SND_CAPTURE, &pi));
    EXPECT_EQ(-ENOENT, ksim_snd_pcm_open(n, 0, KSIM_SND_PLAYBACK, &s));
    EXPECT_EQ(-ENXIO, ksim_snd_pcm_open(n, 7, KSIM_SND_CAPTURE, &s));
}

TEST_F(SoundCard, NumbersAndIds)
{
    ksnd_config c = boardLike();
    // Both cards get the same short name and no id of their own, so the id made from the last
    // word, "Board", collides for the second one.
    c.shortname = "Morvane Quad Board";
    ksnd* a = make(c);
    ksnd* b = make(c);
    ASSERT_TRUE(a && b);
    ksim_snd_card_info ia, ib;
    ASSERT_EQ(0, ksim_snd_card_get_info(ksnd_card_number(a), &ia));
    ASSERT_EQ(0, ksim_snd_card_get_info(ksnd_card_number(b), &ib));
    EXPECT_STREQ("Board", ia.id);
    EXPECT_STREQ("Board_1", ib.id) << "ids are unique";
    EXPECT_NE(ia.number, ib.number);

    // Each row asks for a card number and an id and gives the error, or the id that results. The
    // rows that succeed need numbers 7, 6 and 5 to be free, and the first row relies on the number
    // that card a already holds.
    struct {
        int index;
        const char* xid;
        int err;
        const char* id;
    } cases[] = {
        { ia.number, nullptr, -EBUSY, nullptr },  // taken
        { 8, nullptr, -ENODEV, nullptr },         // beyond the 8 cards
        { 7, "my-card!", 0, "mycard" },           // letters and digits only
        { 6, "4k", 0, "D4k" },                    // not starting with a digit
        { 5, "card0", 0, "Default" },             // "card..." is reserved
    };
    for (auto& t : cases) {
        ksnd_config cc = boardLike();
        cc.index = t.index;
        cc.id = t.xid;
        int err = 0;
        ksnd* k = ksnd_create(pdev_, &cc, 0, &err);
        EXPECT_EQ(t.err, err) << "index " << t.index;
        if (!k)
            continue;
        // These cards are kept rather than freed, so they still occupy their numbers when the loop
        // below fills up the rest.
        made_.push_back(k);
        EXPECT_EQ(t.index, ksnd_card_number(k));
        ksim_snd_card_info info;
        ASSERT_EQ(0, ksim_snd_card_get_info(t.index, &info));
        EXPECT_STREQ(t.id, info.id);
    }
    // Numbers 0-7 hold at most 8 cards.
    std::vector<ksnd*> more;
    int err = 0;
    // With no other cards present, a, b and the three from the table make five, so three more
    // succeed and the fourth attempt fails. Eight attempts are enough to reach a failure whatever
    // the starting count, because there are only eight numbers.
    for (int i = 0; i < 8; i++) {
        ksnd* k = ksnd_create(pdev_, &c, 0, &err);
        if (!k)
            break;
        made_.push_back(k);
    }
    EXPECT_EQ(-ENODEV, err);
    EXPECT_EQ(cards_ + 8, ksim_snd_card_count());
}

TEST_F(SoundCard, FreeRunsTheDevicesInReverseOrderThenTheCardsPrivateFree)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    // The number is read before the free, since the handle cannot be asked afterwards; ksnd_freed
    // goes by number for this reason.
    int n = ksnd_card_number(k);
    int frees = ksnd_control_frees();
    EXPECT_STREQ("", ksnd_freed(n));
    EXPECT_EQ(0, freeCard(k, true));
    // One PCM brings three mixer controls, and the card adds one "Sample Rate" control, which
    // gives the four "ctl" entries here and the four frees counted below.
    EXPECT_STREQ("pcm,ctl,ctl,ctl,ctl,lowlevel,card", ksnd_freed(n));
    EXPECT_EQ(frees + 4, ksnd_control_frees());
    EXPECT_EQ(cards_, ksim_snd_card_count());
    EXPECT_EQ("", since(base_)) << "buffers, PCMs, controls and the card are all freed";
}

TEST_F(SoundCard, AReleasedCardLastsUntilItsLastUserCloses)
{
    // snd_card_free_when_closed returns at once.
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    int n = ksnd_card_number(k);
    ksim_snd_pcm* s = open(k);
    ASSERT_TRUE(s);
    ASSERT_EQ(0, setup(s, 0, 0));
    // From here on k must not be used: the card lives on only for the open stream, and the test
    // reaches it through the stream and its number.
    EXPECT_EQ(0, freeCard(k, false));
    EXPECT_EQ(cards_ + 1, ksim_snd_card_count());
    ksim_snd_card_info info;
    ASSERT_EQ(0, ksim_snd_card_get_info(n, &info));
    EXPECT_EQ(1, info.disconnected);
    EXPECT_EQ(1, info.open_streams);
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_prepare(s));
    EXPECT_STREQ("", ksnd_freed(n));
    close(s);
    EXPECT_EQ(cards_, ksim_snd_card_count());
    EXPECT_STRNE("", ksnd_freed(n)) << "freed by the last close";

    // snd_card_free waits for it.
    k = make(boardLike());
    ASSERT_TRUE(k);
    s = open(k);
    ASSERT_TRUE(s);
    // The card is taken off the list here rather than through freeCard, so that only the test's
    // own thread touches made_ while the other thread sits in ksnd_free.
    made_.erase(std::remove(made_.begin(), made_.end(), k), made_.end());
    auto freed = std::async(std::launch::async, [k] { return ksnd_free(k, 1); });
    // Still waiting after 100 ms shows that the free is held up by the open stream. The 10 s after
    // the close is only an upper bound for a slow machine.
    EXPECT_EQ(std::future_status::timeout, freed.wait_for(std::chrono::milliseconds(100)));
    close(s);
    ASSERT_EQ(std::future_status::ready, freed.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0, freed.get());
    EXPECT_EQ(cards_, ksim_snd_card_count());
}

TEST_F(SoundCard, ADuplicatePcmDeviceFailsRegistration)
{
    ksnd_config c = boardLike();
    c.duplicate_device = 1;
    int err = 0;
    // The card is built in full before registration finds device 0 twice, so this also checks that
    // a late failure takes down everything made before it.
    EXPECT_EQ(nullptr, ksnd_create(pdev_, &c, 0, &err));
    EXPECT_EQ(-EBUSY, err);
    EXPECT_EQ(cards_, ksim_snd_card_count());
}

TEST_F(SoundCard, EveryAllocationFailureWhileBuildingUnwinds)
{
    int failures = 0;
    const ksnd_config c = boardLike();
    // Each round makes one allocation fail, the first, then the second, and so on, and builds a
    // card from scratch. The loop ends at the first round whose armed fault was never reached,
    // meaning nth has passed the last allocation that building or registering makes; 500 is only a
    // stop in case that never happens.
    for (long nth = 1; nth < 500; nth++) {
        ksim_fault_arm(KSIM_FAULT_ALLOC, nth);
        int err = 0;
        ksnd* k = ksnd_create(pdev_, &c, 0, &err);
        // Whether the fault fired has to be asked before it is disarmed, and it is disarmed before
        // anything else runs so that the checks and the free below are not hit by it.
        int hit = ksim_fault_hit(nullptr, nullptr, 0);
        ksim_fault_disarm();
        if (!k) {
            failures++;
            EXPECT_EQ(-ENOMEM, err) << "allocation " << nth;
            EXPECT_EQ(cards_, ksim_snd_card_count()) << "allocation " << nth;
            EXPECT_EQ("", since(base_)) << "allocation " << nth;
            continue;
        }
        // A failed preallocation leaves a smaller buffer, not a failure.
        ksnd_free(k, 1);
        EXPECT_EQ("", since(base_));
        if (!hit)
            break;
    }
    // The card, its control and low-level devices, the PCM, its substream
    // and device, four controls: each failure unwinds.
    EXPECT_GE(failures, 10);
}

TEST_F(SoundCard, AnOpenStreamHoldsTheModule)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    ksim_snd_pcm* s = open(k);
    ASSERT_TRUE(s);
    // The card by itself holds no reference, as the zero after the close shows; the open stream
    // takes one. That is also why TearDown can unload the module only after the streams are
    // closed.
    EXPECT_EQ(1, ksim_module_refcount("ksimsnd"));
    EXPECT_EQ(-EBUSY, ksim_module_unload("ksimsnd"));
    close(s);
    EXPECT_EQ(0, ksim_module_refcount("ksimsnd"));
}

// ---- refinement

class SoundHw : public Sound {
protected:
    // Each test here starts with a registered card and a stream just opened, in state OPEN with
    // nothing configured.
    void SetUp() override
    {
        Sound::SetUp();
        k_ = make(boardLike());
        ASSERT_TRUE(k_);
        s_ = open(k_);
        ASSERT_TRUE(s_);
    }
    ksnd* k_ = nullptr;
    ksim_snd_pcm* s_ = nullptr;
};

TEST_F(SoundHw, TheWholeSpaceIsRefinedToTheHardware)
{
    // The field is a pointer to member, so one table can name any interval of the parameters and
    // the check can read it from whichever parameter set it is given.
    struct Want {
        const char* name;
        ksim_snd_interval ksim_snd_hw_params::*field;
        unsigned min, max;
    };
    auto check = [](const ksim_snd_hw_params& p, std::initializer_list<Want> want) {
        for (auto& w : want) {
            const ksim_snd_interval& i = p.*w.field;
            EXPECT_EQ(w.min, i.min) << w.name;
            EXPECT_EQ(w.max, i.max) << w.name;
            EXPECT_FALSE(i.empty) << w.name;
        }
    };
    // S24 samples take 32 bits in memory, so a stereo frame is 4 or 8 bytes while both formats are
    // possible. An 8192-byte period is then at least 1024 frames, two of them 2048 frames, and
    // 2048 frames of 4 bytes give 8192 as the least buffer bytes. The most is 262144 / 4 = 65536
    // frames.
    ksim_snd_hw_params p = anySpace();
    ASSERT_EQ(0, ksim_snd_pcm_hw_refine(s_, &p));
    EXPECT_EQ(kRwInterleaved, p.access) << "no mmap";
    EXPECT_EQ(kS16 | kS24, p.formats);
    EXPECT_EQ(0u, p.rate_den) << "the rate is not settled yet";
    // With two frame sizes, byte and frame counts stay loosely bound.
    check(p, {
                 { "channels", &ksim_snd_hw_params::channels, 2, 2 },
                 { "rate", &ksim_snd_hw_params::rate, 44100, 48000 },
                 { "sample_bits", &ksim_snd_hw_params::sample_bits, 16, 32 },
                 { "frame_bits", &ksim_snd_hw_params::frame_bits, 32, 64 },
                 { "buffer_bytes", &ksim_snd_hw_params::buffer_bytes, 8192, 262144 }, // the preallocation
                 { "buffer_size", &ksim_snd_hw_params::buffer_size, 2048, 65536 },
             });

    // With S16 alone a frame is always 4 bytes, and byte and frame limits follow from each other:
    // 8192 / 4 = 2048 frames in the shortest period, twice that in the smallest buffer, and 262144
    // / 8192 = 32 periods at most. A period can be at most half of the buffer, 131072 bytes.
    p = anySpace();
    p.formats = kS16;
    ASSERT_EQ(0, ksim_snd_pcm_hw_refine(s_, &p));
    EXPECT_EQ(16u, p.msbits);
    check(p, {
                 { "frame_bits", &ksim_snd_hw_params::frame_bits, 32, 32 },
                 { "period_bytes", &ksim_snd_hw_params::period_bytes, 8192, 131072 }, // two periods in 256 KB
                 { "buffer_bytes", &ksim_snd_hw_params::buffer_bytes, 16384, 262144 },
                 { "periods", &ksim_snd_hw_params::periods, 2, 32 },
                 { "period_size", &ksim_snd_hw_params::period_size, 2048, 32768 },
                 { "buffer_size", &ksim_snd_hw_params::buffer_size, 4096, 65536 },
             });
}

TEST_F(SoundHw, NarrowedSpaces)
{
    // Refused values are picked to fail for one reason. 46000 lies inside the 44100 to 48000
    // interval but has no rate bit; 270336 is 33 steps of 8192, so only its size is wrong; 1000
    // frames are at most 8000 bytes even with 8-byte frames, and a 1 ms period is shorter still.
    struct {
        const char* what;
        void (*narrow)(ksim_snd_hw_params&);
        int rc;
    } cases[] = {
        { "a rate of the rate bits", [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.rate, 44100); }, 0 },
        { "a rate the bits lack", [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.rate, 32000); }, -EINVAL },
        { "a rate between two bits", [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.rate, 46000); }, -EINVAL },
        { "mono", [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.channels, 1); }, -EINVAL },
        { "an unsupported format", [](ksim_snd_hw_params& p) { p.formats = kU8; }, -EINVAL },
        { "period bytes off the 8 KB step", [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.period_bytes, 6000); },
          -EINVAL },
        { "period bytes on the step", [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.period_bytes, 16384); }, 0 },
        { "a buffer beyond the preallocation",
          [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.buffer_bytes, 270336); }, -EINVAL },
        { "periods of 1000 frames are under 8 KB",
          [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.period_size, 1000); }, -EINVAL },
        { "3 periods of 8 KB",
          [](ksim_snd_hw_params& p) {
              ksim_snd_hw_set(&p.periods, 3);
              ksim_snd_hw_set(&p.period_bytes, 8192);
          },
          0 },
        { "a 1 ms period", [](ksim_snd_hw_params& p) { ksim_snd_hw_set(&p.period_time, 1000); }, -EINVAL },
    };
    for (auto& c : cases) {
        ksim_snd_hw_params p = anySpace();
        c.narrow(p);
        EXPECT_EQ(c.rc, ksim_snd_pcm_hw_refine(s_, &p)) << c.what;
    }
    // Two settled values settle a third: 3 periods of 8192 bytes leave 24576 as the only buffer
    // size, so both ends of the interval must be equal to it.
    ksim_snd_hw_params p = anySpace();
    p.formats = kS16;
    ksim_snd_hw_set(&p.periods, 3);
    ksim_snd_hw_set(&p.period_bytes, 8192);
    ASSERT_EQ(0, ksim_snd_pcm_hw_refine(s_, &p));
    EXPECT_EQ(24576u, p.buffer_bytes.min);
    EXPECT_EQ(24576u, p.buffer_bytes.max);
    EXPECT_EQ(0, stateOf(s_)) << "refining sets nothing up";
}

TEST_F(SoundHw, HwParamsChoosesOneConfigurationAndTheDriverGetsItsBuffer)
{
    ksim_snd_hw_params p;
    // These counts are taken after the card and the stream exist, so the comparison below covers
    // hw_params alone.
    ksim_counts before;
    ksim_counts_get(&before);
    ASSERT_EQ(0, setup(s_, 0, 0, &p));
    // The shortest period, the longest buffer.
    EXPECT_EQ(8192u, p.period_bytes.min);
    EXPECT_EQ(8192u, p.period_bytes.max);
    EXPECT_EQ(262144u, p.buffer_bytes.min);
    EXPECT_EQ(262144u, p.buffer_bytes.max);
    // Settling the rate fills in the fraction: 48000 / 1, where refinement of the whole space left
    // the denominator 0.
    EXPECT_EQ(48000u, p.rate_num);
    EXPECT_EQ(1u, p.rate_den);
    EXPECT_EQ(16u, p.msbits);
    ksim_snd_pcm_status st = statusOf(s_);
    EXPECT_EQ(KSIM_SND_STATE_SETUP, st.state);
    EXPECT_EQ(KSIM_SND_FORMAT_S16_LE, st.format);
    EXPECT_EQ(KSIM_SND_ACCESS_RW_INTERLEAVED, st.access);
    EXPECT_EQ(2u, st.channels);
    EXPECT_EQ(48000u, st.rate);
    EXPECT_EQ(32u, st.frame_bits);
    // The status gives sizes in frames of 4 bytes: 8192 / 4 = 2048 to a period, 262144 / 4 = 65536
    // to the buffer, and 65536 / 2048 = 32 periods.
    EXPECT_EQ(2048ul, st.period_size);
    EXPECT_EQ(65536ul, st.buffer_size);
    EXPECT_EQ(32u, st.periods);
    EXPECT_EQ(262144ul, st.dma_bytes);
    // The stream's positions run on up to the boundary before they wrap. It has to be a multiple
    // of the buffer size, or a position modulo the buffer would jump at the wrap.
    EXPECT_EQ(0ul, st.boundary % st.buffer_size);
    EXPECT_EQ(262144ul, countsOf(k_).last_buffer_bytes);
    EXPECT_EQ("", since(before)) << "the preallocated buffer serves it";

    // Again, with another buffer: the same memory, a smaller part of it.
    ASSERT_EQ(0, setup(s_, 8192, 32768, &p));
    EXPECT_EQ(32768ul, statusOf(s_).dma_bytes);
    EXPECT_EQ(4u, statusOf(s_).periods);
}

TEST_F(SoundHw, AFailedHwParamsGoesBackToOpenAndTheDriverFreesWhatItSetUp)
{
    // Refused by refinement.
    ksim_snd_hw_params p = anySpace();
    ksim_snd_hw_set(&p.rate, 32000);
    EXPECT_EQ(-EINVAL, ksim_snd_pcm_hw_params(s_, &p));
    EXPECT_EQ(KSIM_SND_STATE_OPEN, stateOf(s_));
    // Refinement refuses the parameters before the driver is reached, so its hw_params is never
    // called, yet its hw_free runs once. A driver's hw_free must therefore cope with nothing
    // having been set up.
    EXPECT_EQ(0, countsOf(k_).hw_params);
    EXPECT_EQ(1, countsOf(k_).hw_free) << "the kernel calls hw_free after any failure";

    // Refused by the driver: no buffer was preallocated for its malloc_pages.
    ksnd_config c = boardLike();
    c.prealloc = 0;
    ksnd* k = make(c);
    ASSERT_TRUE(k);
    ksim_snd_pcm* s = open(k);
    ASSERT_TRUE(s);
    EXPECT_EQ(-EINVAL, setup(s, 0, 0));
    EXPECT_EQ(1, takeReports("never preallocated"));
    EXPECT_EQ(KSIM_SND_STATE_OPEN, stateOf(s));
    EXPECT_EQ(1, countsOf(k).hw_free);
}

// ---- the state machine

class SoundStream : public Sound {
protected:
    // Only the card is made here; the tests open their own streams, because many need a fresh one
    // per case and the card has a single substream.
    void SetUp() override
    {
        Sound::SetUp();
        k_ = make(boardLike());
        ASSERT_TRUE(k_);
    }

    // 8 periods of 2048 frames.
    void reach(ksim_snd_pcm* s, int state)
    {
        // The stream is walked through the states in order and left as soon as the wanted one is
        // reached. 65536 bytes are 16384 frames, hence the 8 periods. The hardware calls go to PCM
        // 0 of k_, so s has to be a stream of that device, not one of a card made by the test.
        if (state == KSIM_SND_STATE_OPEN)
            return;
        ASSERT_EQ(0, setup(s, 8192, 65536));
        if (state == KSIM_SND_STATE_SETUP)
            return;
        ASSERT_EQ(0, ksim_snd_pcm_prepare(s));
        if (state == KSIM_SND_STATE_PREPARED)
            return;
        ASSERT_EQ(0, ksim_snd_pcm_start(s));
        if (state == KSIM_SND_STATE_XRUN) {
            // The overrun takes two steps: the pointer is made to report it, and the period then
            // makes ALSA read the pointer and act on it.
            ksnd_pointer_xrun(k_, 0);
            ksnd_period_elapsed(k_, 0);
        } else if (state == KSIM_SND_STATE_DRAINING) {
            // Something must be captured and left unread before the drain. With nothing captured,
            // draining goes straight to SETUP, as the table in the next test states.
            ASSERT_EQ(2048, ksnd_produce(k_, 0, 2048));
            ksnd_period_elapsed(k_, 0);
            ASSERT_EQ(0, ksim_snd_pcm_drain(s));
        }
        ASSERT_EQ(state, stateOf(s));
    }

    ksnd* k_ = nullptr;
};

TEST_F(SoundStream, AllowedAndRefusedTransitions)
{
    enum Action { HwParams, HwFree, Prepare, Start, Drop, Drain, Read };
    const char* names[] = { "hw_params", "hw_free", "prepare", "start", "drop", "drain", "read" };
    const int O = KSIM_SND_STATE_OPEN, S = KSIM_SND_STATE_SETUP, P = KSIM_SND_STATE_PREPARED,
              R = KSIM_SND_STATE_RUNNING, X = KSIM_SND_STATE_XRUN, D = KSIM_SND_STATE_DRAINING;
    // Each row is one call in one state: what it returns, the state it leaves and the STOP
    // triggers it causes. Only leaving RUNNING costs a STOP; in XRUN and DRAINING the hardware was
    // already stopped on the way in, so dropping from there adds none.
    struct {
        int from;
        Action action;
        long rc;
        int to;
        int stops; // trigger STOP calls the action made
    } cases[] = {
        { O, HwParams, 0, S, 0 }, { O, HwFree, -EBADFD, O, 0 }, { O, Prepare, -EBADFD, O, 0 },
        { O, Start, -EBADFD, O, 0 }, { O, Drop, -EBADFD, O, 0 }, { O, Drain, -EBADFD, O, 0 },
        { O, Read, -EBADFD, O, 0 },

        { S, HwParams, 0, S, 0 }, { S, HwFree, 0, O, 0 }, { S, Prepare, 0, P, 0 },
        { S, Start, -EBADFD, S, 0 }, { S, Drop, 0, S, 0 }, { S, Drain, 0, S, 0 },
        { S, Read, -EBADFD, S, 0 },

        { P, HwParams, 0, S, 0 }, { P, HwFree, 0, O, 0 }, { P, Prepare, 0, P, 0 },
        { P, Start, 0, R, 0 }, { P, Drop, 0, S, 0 }, { P, Drain, 0, P, 0 },
        { P, Read, -EIO, R, 0 }, // starts, then nothing comes before the deadline

        { R, HwParams, -EBADFD, R, 0 }, { R, HwFree, -EBADFD, R, 0 }, { R, Prepare, -EBUSY, R, 0 },
        { R, Start, -EBADFD, R, 0 }, { R, Drop, 0, S, 1 }, { R, Drain, 0, S, 1 }, // nothing captured
        { R, Read, -EIO, R, 0 },

        { X, HwParams, -EBADFD, X, 0 }, { X, HwFree, -EBADFD, X, 0 }, { X, Prepare, 0, P, 0 },
        { X, Start, -EBADFD, X, 0 }, { X, Drop, 0, S, 0 }, { X, Drain, 0, X, 0 },
        { X, Read, -EPIPE, X, 0 },

        { D, HwParams, -EBADFD, D, 0 }, { D, HwFree, -EBADFD, D, 0 }, { D, Prepare, 0, P, 0 },
        { D, Start, -EBADFD, D, 0 }, { D, Drop, 0, S, 0 }, { D, Drain, 0, D, 0 },
        { D, Read, 16, D, 0 }, // what was captured before
    };
    // Each row gets a stream of its own, and it must be closed at the end of the round because the
    // single substream has to be free for the next open.
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(names[c.action]) + " from state " + std::to_string(c.from));
        ksim_snd_pcm* s = open(k_);
        ASSERT_TRUE(s);
        reach(s, c.from);
        // The count is taken after reach, which may itself have caused a stop, and compared before
        // the close, which stops a stream still running. Only the stops of the action itself
        // remain in the difference.
        int stops = countsOf(k_).stop;
        uint32_t frames[16];
        long rc = 0;
        switch (c.action) {
        case HwParams: rc = setup(s, 8192, 65536); break;
        case HwFree: rc = ksim_snd_pcm_hw_free(s); break;
        case Prepare: rc = ksim_snd_pcm_prepare(s); break;
        case Start: rc = ksim_snd_pcm_start(s); break;
        case Drop: rc = ksim_snd_pcm_drop(s); break;
        case Drain: rc = ksim_snd_pcm_drain(s); break;
        // The read may not wait, so a running stream without data returns -EIO at once. In
        // DRAINING it takes 16 of the 2048 frames that reach captured, and the 2032 left keep the
        // stream in that state.
        case Read: rc = ksim_snd_pcm_read(s, frames, 16, 0); break;
        }
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.to, stateOf(s));
        EXPECT_EQ(c.stops, countsOf(k_).stop - stops);
        close(s);
    }
}

TEST_F(SoundStream, AFailedStartIsUndoneWithAStop)
{
    ksnd_config c = boardLike();
    c.fail_start = -EIO;
    ksnd* k = make(c);
    ASSERT_TRUE(k);
    ksim_snd_pcm* s = open(k);
    ASSERT_TRUE(s);
    ASSERT_EQ(0, setup(s, 8192, 65536));
    ASSERT_EQ(0, ksim_snd_pcm_prepare(s));
    // The driver's error comes back unchanged and the state stays PREPARED, so a start may be
    // tried again. The driver sees a STOP although its START failed, so its stop path must accept
    // a stream that never ran.
    EXPECT_EQ(-EIO, ksim_snd_pcm_start(s));
    EXPECT_EQ(KSIM_SND_STATE_PREPARED, stateOf(s));
    EXPECT_EQ(1, countsOf(k).stop);
}

TEST_F(SoundStream, TriggerRunsUnderTheStreamLockWithInterruptsOff)
{
    ksim_snd_pcm* s = open(k_);
    ASSERT_TRUE(s);
    reach(s, KSIM_SND_STATE_RUNNING);
    ASSERT_EQ(0, ksim_snd_pcm_drop(s));
    // The two calls are the START made by reach and the STOP made by the drop.
    EXPECT_EQ(2, countsOf(k_).trigger_atomic);
    close(s);

    ksnd_config c = boardLike();
    c.sleep_in_trigger = 1;
    ksnd* k = make(c);
    ASSERT_TRUE(k);
    s = open(k);
    ASSERT_TRUE(s);
    ASSERT_EQ(0, setup(s, 8192, 65536));
    ASSERT_EQ(0, ksim_snd_pcm_prepare(s));
    ASSERT_EQ(0, ksim_snd_pcm_start(s));
    // Closing a running stream stops it, which gives the second sleeping trigger. The reports are
    // counted after the close for that reason.
    close(s);
    EXPECT_EQ(2, takeReports("sleeping function called from invalid context")) << "start and stop";
}

TEST_F(SoundStream, SubstreamsAreOpenedUntilNoneIsFree)
{
    ksnd_config c = boardLike();
    c.substreams = 2;
    ksnd* k = make(c);
    ASSERT_TRUE(k);
    int n = ksnd_card_number(k);
    ksim_snd_pcm* a = open(k);
    ksim_snd_pcm* b = open(k);
    ASSERT_TRUE(a && b);
    ksim_snd_pcm* s = nullptr;
    // The third open finds both substreams taken. Closing one of them is enough to raise the
    // number available to 1 again.
    EXPECT_EQ(-EBUSY, ksim_snd_pcm_open(n, 0, KSIM_SND_CAPTURE, &s));
    ksim_snd_pcm_info pi;
    ASSERT_EQ(0, ksim_snd_pcm_get_info(n, 0, KSIM_SND_CAPTURE, &pi));
    EXPECT_EQ(0, pi.subdevices_avail);
    close(a);
    ASSERT_EQ(0, ksim_snd_pcm_get_info(n, 0, KSIM_SND_CAPTURE, &pi));
    EXPECT_EQ(1, pi.subdevices_avail);
}

// ---- periods

enum class Context { KernelThread, HardInterrupt };

// The parameter selects who produces the frames and reports the periods, so the same reading loop
// runs once against a kernel thread and once against a simulated interrupt.
class SoundPeriods : public SoundStream, public ::testing::WithParamInterface<Context> {};

TEST_P(SoundPeriods, ReadsGetEveryFrameReportedFromAnotherContext)
{
    ksim_snd_pcm* s = open(k_);
    ASSERT_TRUE(s);
    reach(s, KSIM_SND_STATE_RUNNING);
    const int kPeriods = 12;
    // The producer stays at most 4 periods ahead of the reader, so a slow
    // machine delays the test rather than overrunning the buffer.
    std::atomic<long> credit{ 4 };
    std::atomic<bool> stop{ false };
    std::thread irq;
    if (GetParam() == Context::KernelThread) {
        ASSERT_EQ(0, ksnd_thread_start(k_, 0, 2048, 1, 4));
    } else {
        // An ordinary thread stands in for the interrupt source: it waits while there is no
        // credit, and otherwise enters interrupt context for one period at a time. Everything the
        // callback needs is passed through ctx, because a plain function pointer cannot carry
        // captures.
        irq = std::thread([&] {
            struct Ctx {
                ksnd* k;
                std::atomic<long>* credit;
            } ctx{ k_, &credit };
            while (!stop) {
                if (credit <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                ksim_run_in_irq(
                    [](void* arg) {
                        auto* c = static_cast<Ctx*>(arg);
                        // Nothing is produced when the stream is not running, and then neither a
                        // period is reported nor credit spent. The credit goes down only after the
                        // report, so it never counts a period the reader was not told about.
                        if (ksnd_produce(c->k, 0, 2048) > 0) {
                            ksnd_period_elapsed(c->k, 0);
                            (*c->credit)--;
                        }
                    },
                    &ctx);
            }
        });
    }
    std::vector<uint32_t> frames(2048);
    for (int i = 0; i < kPeriods; i++) {
        long got = 0;
        // A read may return fewer frames than asked for, so the loop collects until a whole period
        // is there. Zero or an error within the time limit fails the test rather than looping for
        // ever.
        while (got < 2048) {
            long n = ksim_snd_pcm_read(s, frames.data() + got, 2048 - got, 20000);
            ASSERT_GT(n, 0) << "period " << i;
            got += n;
        }
        // The serial numbers run on from the start of the stream, so period i begins with i *
        // 2048; period 3, for example, with 6144. A lost, repeated or misplaced frame breaks the
        // sequence.
        ASSERT_TRUE(serials(frames, 2048, uint32_t(i * 2048))) << "period " << i;
        // The credit is given back only once a period has been read and checked, which is what
        // keeps the producer's lead at 4 periods or fewer.
        if (GetParam() == Context::KernelThread)
            ksnd_thread_credit(k_, 0, 1);
        else
            credit++;
    }
    // The producer is ended before the final status is taken, so nothing changes under it.
    // Stopping the kernel thread is done in both variants, also when none was started.
    stop = true;
    if (irq.joinable())
        irq.join();
    ksnd_thread_stop(k_, 0);
    ksim_snd_pcm_status st = statusOf(s);
    EXPECT_EQ(KSIM_SND_STATE_RUNNING, st.state);
    EXPECT_LE(st.avail_max, 4ul * 2048) << "never more than the producer's lead";
    EXPECT_EQ(0, countsOf(k_).stop);
}

INSTANTIATE_TEST_SUITE_P(Contexts, SoundPeriods, ::testing::Values(Context::KernelThread, Context::HardInterrupt),
                         [](const ::testing::TestParamInfo<Context>& i) {
                             return i.param == Context::KernelThread ? "KernelThread" : "HardInterrupt";
                         });

TEST_F(SoundStream, AReaderThatStaysBehindOverruns)
{
    ksim_snd_pcm* s = open(k_);
    ASSERT_TRUE(s);
    reach(s, KSIM_SND_STATE_RUNNING); // 8 periods of 2048 frames
    // Seven unread periods are 14336 of the 16384 frames, and the stream keeps running. The eighth
    // fills the buffer, which counts as an overrun even though no unread frame has been
    // overwritten yet.
    for (int i = 1; i < 8; i++) {
        ASSERT_EQ(2048, ksnd_produce(k_, 0, 2048));
        ksnd_period_elapsed(k_, 0);
        ASSERT_EQ(KSIM_SND_STATE_RUNNING, stateOf(s)) << i << " periods unread";
        EXPECT_EQ(i * 2048ul, statusOf(s).avail);
    }
    ASSERT_EQ(2048, ksnd_produce(k_, 0, 2048));
    ksnd_period_elapsed(k_, 0);
    EXPECT_EQ(KSIM_SND_STATE_XRUN, stateOf(s)) << "a whole buffer unread";
    EXPECT_EQ(1, countsOf(k_).stop);
    uint32_t frames[64];
    EXPECT_EQ(-EPIPE, ksim_snd_pcm_read(s, frames, 64, 1000));

    // Prepared again, the stream starts over.
    ASSERT_EQ(0, ksim_snd_pcm_prepare(s));
    ASSERT_EQ(0, ksim_snd_pcm_start(s));
    // Serial numbers count from the last start, so a first frame of 0 shows that nothing from
    // before the overrun is left in the buffer or in the positions.
    ASSERT_EQ(64, ksnd_produce(k_, 0, 64));
    ksnd_period_elapsed(k_, 0);
    ASSERT_EQ(64, ksim_snd_pcm_read(s, frames, 64, 1000));
    EXPECT_EQ(0u, frames[0]);

    // A pointer that lost its place.
    ksnd_pointer_xrun(k_, 0);
    // No period is reported here: asking for the status is enough for the overrun to be noticed
    // and the stream stopped.
    EXPECT_EQ(KSIM_SND_STATE_XRUN, stateOf(s));
    EXPECT_EQ(2, countsOf(k_).stop);
}

// The trigger time: when the stream last started or stopped (an overrun, a
// drain, a drop), kept through periods, a prepare and a stop to the state
// it is in.
TEST_F(SoundStream, TheTriggerTimeIsTheLastStartOrStop)
{
    ksim_snd_pcm* s = open(k_);
    ASSERT_TRUE(s);
    reach(s, KSIM_SND_STATE_PREPARED);
    EXPECT_EQ(0, statusOf(s).trigger_ns) << "never started";
    auto period = [&] {
        ASSERT_EQ(2048, ksnd_produce(k_, 0, 2048));
        ksnd_period_elapsed(k_, 0);
    };
    // The steps build on each other, each starting in the state the last one left. The flag says
    // whether the step should set a new trigger time; the drop in DRAINING does, the second one in
    // SETUP does not.
    struct {
        const char* what;
        std::function<void()> act;
        int state;
        bool stamps;
    } steps[] = {
        { "start", [&] { ASSERT_EQ(0, ksim_snd_pcm_start(s)); }, KSIM_SND_STATE_RUNNING, true },
        { "a period", period, KSIM_SND_STATE_RUNNING, false },
        { "an overrun", [&] { ksnd_pointer_xrun(k_, 0); }, KSIM_SND_STATE_XRUN, true },
        { "prepare", [&] { ASSERT_EQ(0, ksim_snd_pcm_prepare(s)); }, KSIM_SND_STATE_PREPARED, false },
        { "start again", [&] { ASSERT_EQ(0, ksim_snd_pcm_start(s)); }, KSIM_SND_STATE_RUNNING, true },
        { "a period again", period, KSIM_SND_STATE_RUNNING, false },
        { "drain", [&] { ASSERT_EQ(0, ksim_snd_pcm_drain(s)); }, KSIM_SND_STATE_DRAINING, true },
        { "drop", [&] { ASSERT_EQ(0, ksim_snd_pcm_drop(s)); }, KSIM_SND_STATE_SETUP, true },
        { "drop again", [&] { ASSERT_EQ(0, ksim_snd_pcm_drop(s)); }, KSIM_SND_STATE_SETUP, false },
    };
    long long last = 0;
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Without the 5 ms between steps, a time wrongly set again could equal the one before it
        // and pass for kept.
        ksim_clock_advance(5000000); // each step at a time of its own
        long long before = ksim_clock_ns();
        step.act();
        // The state has to be asked before the later time is taken, because the overrun step only
        // arms the pointer and the stream is stopped, and stamped, inside this call.
        ASSERT_EQ(step.state, stateOf(s)); // an overrun is found here
        long long after = ksim_clock_ns();
        long long t = statusOf(s).trigger_ns;
        if (step.stamps) {
            EXPECT_GE(t, before);
            EXPECT_LE(t, after);
        } else {
            EXPECT_EQ(last, t) << "kept";
        }
        last = t;
    }
}

TEST_F(SoundStream, APointerThatWentRoundTheWholeBuffer)
{
    // Mono 16-bit at 8 kHz: 256 KB is 16 s, so no test gets near half a
    // buffer's time unless it steps the clock.
    ksnd_config c = boardLike();
    c.channels_min = c.channels_max = 1;
    c.formats = kS16;
    c.rates = kRate8000;
    ksnd* k = make(c);
    ASSERT_TRUE(k);
    // A mono 16-bit frame is 2 bytes, so the 262144-byte buffer holds 131072 frames.
    struct {
        unsigned long frames;
        bool step_clock;
        int state;
        unsigned long avail;
    } cases[] = {
        { 131072, false, KSIM_SND_STATE_RUNNING, 0 },    // the pointer is where it was: nothing seen
        { 131072, true, KSIM_SND_STATE_XRUN, 131072 },   // counted as a wrap: a whole buffer unread
        { 65536, true, KSIM_SND_STATE_RUNNING, 65536 },  // past the next period: an ordinary advance
    };
    for (auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.frames) + (t.step_clock ? " frames, clock stepped" : " frames"));
        ksim_snd_pcm* s = open(k);
        ASSERT_TRUE(s);
        // Reserved
        ksim_snd_hw_params p = anySpace();
        ksim_snd_hw_set(&p.period_bytes, 8192);
        ksim_snd_hw_set(&p.buffer_bytes, 262144);
        ASSERT_EQ(0, ksim_snd_pcm_hw_params(s, &p));
        ASSERT_EQ(0, ksim_snd_pcm_prepare(s));
        ASSERT_EQ(0, ksim_snd_pcm_start(s));
        ASSERT_EQ(long(t.frames), ksnd_produce(k, 0, t.frames));
        if (t.step_clock)
            ksim_clock_advance(10LL * 1000000000LL);
        ksnd_period_elapsed(k, 0);
        ksim_snd_pcm_status st;
        ASSERT_EQ(0, ksim_snd_pcm_get_status(s, &st));
        EXPECT_EQ(t.state, st.state);
        EXPECT_EQ(t.avail, st.avail);
        close(s);
    }
}

TEST_F(SoundStream, StopAndCloseWhileAPeriodIsInFlight)
{
    // The card's thread reports a period every millisecond, unthrottled.
    ASSERT_EQ(0, ksnd_thread_start(k_, 0, 2048, 1, -1));
    const int kRounds = 20;
    for (int i = 0; i < kRounds; i++) {
        ksim_snd_pcm* s = open(k_);
        ASSERT_TRUE(s);
        reach(s, KSIM_SND_STATE_RUNNING);
        long periods = ksnd_thread_periods(k_, 0);
        ASSERT_TRUE(waitFor([&] { return ksnd_thread_periods(k_, 0) > periods + 1; }));
        if (i % 2) {
            EXPECT_EQ(0, ksim_snd_pcm_drop(s));
        }
        close(s);
    }
    ksnd_thread_stop(k_, 0);
    ksnd_counts c = countsOf(k_);
    EXPECT_EQ(kRounds, c.close);
    EXPECT_EQ(kRounds, c.hw_free);
    // Nobody reads, so a round may end in an overrun, a drop or a close of the running stream.
    // Each of these stops the hardware once and leaves nothing for the next to stop, so the total
    // is one per round.
    EXPECT_EQ(kRounds, c.stop);

    // A driver that reports on a closed substream is caught.
    ksnd_elapsed_on_kept(k_, 0);
    EXPECT_EQ(1, takeReports("not open"));
}

TEST_F(SoundStream, DrainingKeepsWhatWasCapturedForReading)
{
    ksim_snd_pcm* s = open(k_);
    ASSERT_TRUE(s);
    reach(s, KSIM_SND_STATE_RUNNING);
    ASSERT_EQ(4096, ksnd_produce(k_, 0, 4096));
    ksnd_period_elapsed(k_, 0);
    ASSERT_EQ(0, ksim_snd_pcm_drain(s));
    EXPECT_EQ(KSIM_SND_STATE_DRAINING, stateOf(s));
    EXPECT_EQ(1, countsOf(k_).stop);
    std::vector<uint32_t> frames(8192);
    ASSERT_EQ(2048, ksim_snd_pcm_read(s, frames.data(), 2048, 1000));
    EXPECT_EQ(KSIM_SND_STATE_DRAINING, stateOf(s));
    // Reading on past the end stops the stream.
    ASSERT_EQ(2048, ksim_snd_pcm_read(s, frames.data() + 2048, 8192, 1000));
    EXPECT_TRUE(serials(frames, 4096, 0));
    EXPECT_EQ(KSIM_SND_STATE_SETUP, stateOf(s));
    EXPECT_EQ(-EBADFD, ksim_snd_pcm_read(s, frames.data(), 8192, 1000));
}

TEST_F(SoundStream, DisconnectWakesAReaderAndRefusesEverythingButClose)
{
    int n = ksnd_card_number(k_);
    ksim_snd_pcm* s = open(k_);
    ASSERT_TRUE(s);
    reach(s, KSIM_SND_STATE_RUNNING);
    auto reader = std::async(std::launch::async, [s] {
        uint32_t frames[2048];
        return ksim_snd_pcm_read(s, frames, 2048, 600000);
    });
    // The disconnect must find the reader asleep, so the test waits until the stream counts it.
    // The sleeping read then ends with -EBADFD, while calls made after the disconnect get -ENODEV.
    ASSERT_TRUE(waitFor([&] { return statusOf(s).readers == 1; }));
    ASSERT_EQ(0, ksnd_disconnect(k_));
    ASSERT_EQ(std::future_status::ready, reader.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(-EBADFD, reader.get());

    uint32_t frames[16];
    ksim_snd_pcm_status st;
    ksim_snd_hw_params p = anySpace();
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_get_status(s, &st));
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_read(s, frames, 16, 0));
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_hw_refine(s, &p));
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_hw_params(s, &p));
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_prepare(s));
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_start(s));
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_drop(s));
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_hw_free(s));
    EXPECT_EQ(-ENODEV, ksim_snd_ctl_count(n));
    ksim_snd_pcm* other = nullptr;
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_open(n, 0, KSIM_SND_CAPTURE, &other));
    ksim_snd_card_info info;
    ASSERT_EQ(0, ksim_snd_card_get_info(n, &info));
    EXPECT_EQ(1, info.disconnected);
    EXPECT_EQ(0, info.registered);
    EXPECT_EQ(0, countsOf(k_).stop) << "disconnecting does not trigger a stop";

    // The number is free again while the old card waits for its user.
    ksnd_config c = boardLike();
    c.index = n;
    ksnd* again = make(c);
    ASSERT_TRUE(again);
    EXPECT_EQ(n, ksnd_card_number(again));

    close(s);
    // The old card is disconnected but not freed, so its counters can still be read. They show
    // that closing runs the driver's hw_free and close even then.
    ksnd_counts cc = countsOf(k_);
    EXPECT_EQ(1, cc.hw_free);
    EXPECT_EQ(1, cc.close);
}

TEST_F(SoundStream, MisplacedPeriodReportsAndStopsAreReported)
{
    ksim_snd_pcm* s = open(k_);
    ASSERT_TRUE(s);
    reach(s, KSIM_SND_STATE_RUNNING);
    // snd_pcm_period_elapsed takes the stream lock itself, so calling it with the lock held would
    // deadlock; snd_pcm_stop is the opposite and expects its caller to hold it.
    ksnd_elapsed_under_lock(k_, 0);
    EXPECT_EQ(1, takeReports("with the stream lock held"));
    ksnd_stop_unlocked(k_, 0);
    EXPECT_EQ(1, takeReports("without the stream lock"));
}

// ---- controls

class SoundCtl : public Sound {
protected:
    void SetUp() override
    {
        Sound::SetUp();
        // Two PCMs give two sets of the three mixer controls, told apart by index, plus one
        // "Sample Rate" for the card: seven in all.
        ksnd_config c = boardLike();
        c.pcms = 2;
        k_ = make(c);
        ASSERT_TRUE(k_);
        n_ = ksnd_card_number(k_);
    }
    int find(const char* name, unsigned index, int iface = KSIM_SND_CTL_IFACE_MIXER)
    {
        return ksim_snd_ctl_find(n_, iface, 0, name, index);
    }
    ksnd* k_ = nullptr;
    int n_ = -1;
};

TEST_F(SoundCtl, ElementsAreListedAndFound)
{
    ASSERT_EQ(7, ksim_snd_ctl_count(n_));
    const char* names[] = { "Capture Volume", "Capture Switch", "Input Source" };
    // Numids follow the order of adding, from 1. For i = 4 this expects numid 5, "Capture Switch"
    // with index 1, the one of the second PCM.
    for (int i = 0; i < 7; i++) {
        ksim_snd_ctl_id id;
        ASSERT_EQ(0, ksim_snd_ctl_list(n_, i, &id));
        EXPECT_EQ(unsigned(i + 1), id.numid);
        if (i < 6) {
            EXPECT_STREQ(names[i % 3], id.name);
            EXPECT_EQ(unsigned(i / 3), id.index) << "index = the PCM device";
            EXPECT_EQ(KSIM_SND_CTL_IFACE_MIXER, id.iface);
        } else {
            EXPECT_STREQ("Sample Rate", id.name);
            EXPECT_EQ(KSIM_SND_CTL_IFACE_CARD, id.iface);
        }
    }
    ksim_snd_ctl_id id;
    EXPECT_EQ(-ENOENT, ksim_snd_ctl_list(n_, 7, &id));
    EXPECT_EQ(4, find("Capture Volume", 1));
    EXPECT_EQ(-ENOENT, find("Capture Volume", 2));
    EXPECT_EQ(-ENOENT, find("Capture Volume", 0, KSIM_SND_CTL_IFACE_PCM));
    EXPECT_EQ(-ENODEV, ksim_snd_ctl_count(n_ + 1));
}

TEST_F(SoundCtl, InfoByType)
{
    // The access column uses ALSA's bits: 3 is read and write, 1 | 4 is read and volatile, which
    // makes the sample rate read-only.
    struct {
        const char* name;
        int iface;
        int type;
        unsigned count;
        long long min, max, step;
        unsigned items;
        unsigned access;
    } cases[] = {
        { "Capture Volume", KSIM_SND_CTL_IFACE_MIXER, KSIM_SND_CTL_INTEGER, 2, 0, 100, 1, 0, 3 },
        { "Capture Switch", KSIM_SND_CTL_IFACE_MIXER, KSIM_SND_CTL_BOOLEAN, 1, 0, 1, 0, 0, 3 },
        { "Input Source", KSIM_SND_CTL_IFACE_MIXER, KSIM_SND_CTL_ENUMERATED, 1, 0, 0, 0, 3, 3 },
        { "Sample Rate", KSIM_SND_CTL_IFACE_CARD, KSIM_SND_CTL_INTEGER64, 1, 0, 768000, 1, 0, 1 | 4 },
    };
    for (auto& c : cases) {
        int numid = find(c.name, 0, c.iface);
        ASSERT_GT(numid, 0) << c.name;
        ksim_snd_ctl_info info;
        ASSERT_EQ(0, ksim_snd_ctl_get_info(n_, unsigned(numid), 0, &info)) << c.name;
        EXPECT_EQ(c.type, info.type) << c.name;
        EXPECT_EQ(c.count, info.count) << c.name;
        EXPECT_EQ(c.min, info.min) << c.name;
        EXPECT_EQ(c.max, info.max) << c.name;
        EXPECT_EQ(c.step, info.step) << c.name;
        EXPECT_EQ(c.items, info.items) << c.name;
        EXPECT_EQ(c.access, info.access) << c.name;
    }
    int input = find("Input Source", 1);
    ksim_snd_ctl_info info;
    ASSERT_EQ(0, ksim_snd_ctl_get_info(n_, unsigned(input), 1, &info));
    EXPECT_STREQ("Microphone", info.item_name);
    ASSERT_EQ(0, ksim_snd_ctl_get_info(n_, unsigned(input), 9, &info));
    EXPECT_STREQ("Digital", info.item_name) << "an item beyond the last names the last";
    EXPECT_EQ(-ENOENT, ksim_snd_ctl_get_info(n_, 99, 0, &info));
}

TEST_F(SoundCtl, ReadsAndWrites)
{
    unsigned volume = unsigned(find("Capture Volume", 1));
    ksim_snd_ctl_value v{};
    v.value.integer[0] = 30;
    v.value.integer[1] = 70;
    EXPECT_EQ(1, ksim_snd_ctl_write(n_, volume, &v)) << "changed";
    EXPECT_EQ(0, ksim_snd_ctl_write(n_, volume, &v)) << "unchanged";
    v.value.integer[0] = 101;
    // A value above the maximum of 100 is refused as a whole; the read below still finds 30 and
    // 70.
    EXPECT_EQ(-EINVAL, ksim_snd_ctl_write(n_, volume, &v));
    ksim_snd_ctl_value r{};
    ASSERT_EQ(0, ksim_snd_ctl_read(n_, volume, &r));
    EXPECT_EQ(30, r.value.integer[0]);
    EXPECT_EQ(70, r.value.integer[1]);
    ASSERT_EQ(0, ksim_snd_ctl_read(n_, unsigned(find("Capture Volume", 0)), &r));
    EXPECT_EQ(0, r.value.integer[0]) << "each PCM has its own";

    unsigned input = unsigned(find("Input Source", 0));
    v = {};
    v.value.enumerated[0] = 2;
    // Zero means unchanged, so item 2 was already selected. With three items, 3 is the first
    // number out of range.
    EXPECT_EQ(0, ksim_snd_ctl_write(n_, input, &v));
    v.value.enumerated[0] = 3;
    EXPECT_EQ(-EINVAL, ksim_snd_ctl_write(n_, input, &v));
    ASSERT_EQ(0, ksim_snd_ctl_read(n_, input, &r));
    EXPECT_EQ(2u, r.value.enumerated[0]);

    unsigned rate = unsigned(find("Sample Rate", 0, KSIM_SND_CTL_IFACE_CARD));
    EXPECT_EQ(-EPERM, ksim_snd_ctl_write(n_, rate, &v)) << "read-only";
    ASSERT_EQ(0, ksim_snd_ctl_read(n_, rate, &r));
    EXPECT_EQ(48000, r.value.integer64[0]);
    EXPECT_EQ(-ENOENT, ksim_snd_ctl_read(n_, 99, &r));
}

TEST_F(SoundCtl, ADuplicateIsRefusedAndFreed)
{
    int frees = ksnd_control_frees();
    EXPECT_EQ(-EBUSY, ksnd_add_duplicate_control(k_));
    EXPECT_EQ(frees + 1, ksnd_control_frees()) << "snd_ctl_add frees what it refuses";
    EXPECT_EQ(7, ksim_snd_ctl_count(n_));
}


// ---- the device files, as alsa-lib's hw plugin uses them (the records and
// codes of the system's <sound/asound.h>)

class SoundNodes : public Sound {
protected:
    // Open files hold the card just as streams do, so they are closed before the base fixture
    // frees the cards and waits.
    void TearDown() override
    {
        for (auto* f : files_)
            ksim_close(f);
        files_.clear();
        Sound::TearDown();
    }
    ksim_file* openNode(const std::string& name, int flags = O_RDWR)
    {
        ksim_file* f = nullptr;
        EXPECT_EQ(0, ksim_open(name.c_str(), flags, &f)) << name;
        if (f)
            files_.push_back(f);
        return f;
    }
    static long ioctl(ksim_file* f, unsigned long cmd, void* arg)
    {
        // Errors come back as negative numbers, not through errno. Inside the fixture this name
        // hides the system's ioctl.
        return ksim_ioctl(f, unsigned(cmd), (unsigned long)arg);
    }
    // Every access, format and subformat, every interval whole.
    static snd_pcm_hw_params wholeSpace()
    {
        snd_pcm_hw_params p{};
        for (auto& m : p.masks)
            memset(m.bits, 0xff, sizeof m.bits);
        for (auto& i : p.intervals)
            i.max = ~0u;
        p.rmask = ~0u;
        return p;
    }
    static snd_interval* interval(snd_pcm_hw_params& p, int param)
    {
        // The parameter numbers count masks and intervals together, while the array holds
        // intervals only, so the first interval's number is subtracted.
        return &p.intervals[param - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
    }
    static void set(snd_pcm_hw_params& p, int param, unsigned v)
    {
        snd_interval* i = interval(p, param);
        i->min = i->max = v;
        i->integer = 1;
    }
    // Read/write interleaved 16-bit stereo at 48 kHz, with these bytes.
    static snd_pcm_hw_params s16Stereo(unsigned period_bytes, unsigned buffer_bytes)
    {
        snd_pcm_hw_params p = wholeSpace();
        p.masks[SNDRV_PCM_HW_PARAM_ACCESS].bits[0] = 1u << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
        p.masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0] = uint32_t(kS16);
        set(p, SNDRV_PCM_HW_PARAM_RATE, 48000);
        set(p, SNDRV_PCM_HW_PARAM_CHANNELS, 2);
        set(p, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, period_bytes);
        set(p, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, buffer_bytes);
        return p;
    }
    std::vector<ksim_file*> files_;
};

TEST_F(SoundNodes, ACardsNodesComeWithItsRegistrationAndGoAtItsDisconnection)
{
    ksnd_config c = boardLike();
    c.pcms = 2;
    ksnd* k = make(c, false);
    ASSERT_TRUE(k);
    std::string card = std::to_string(ksnd_card_number(k));
    EXPECT_NE(0, ksim_devnode_find(("snd/controlC" + card).c_str(), nullptr, nullptr)) << "not before registration";
    ASSERT_EQ(0, ksnd_register(k));
    EXPECT_TRUE(ksim_class_exists("sound"));
    for (const std::string& name : { "snd/controlC" + card, "snd/pcmC" + card + "D0c", "snd/pcmC" + card + "D1c" }) {
        SCOPED_TRACE(name);
        uint32_t devt = 0;
        unsigned mode = 0;
        ASSERT_EQ(0, ksim_devnode_find(name.c_str(), &devt, &mode));
        // The mode is octal: 020000 marks a character device and 0660 is the permissions. The
        // major sits above the 20 minor bits of the kernel's device number.
        EXPECT_EQ(020660u, mode) << "a character device";
        EXPECT_EQ(116u, devt >> 20) << "ALSA's major";
    }
    EXPECT_NE(0, ksim_devnode_find(("snd/pcmC" + card + "D0p").c_str(), nullptr, nullptr)) << "no playback";
    ASSERT_EQ(0, ksnd_disconnect(k));
    EXPECT_NE(0, ksim_devnode_find(("snd/controlC" + card).c_str(), nullptr, nullptr));
    EXPECT_NE(0, ksim_devnode_find(("snd/pcmC" + card + "D0c").c_str(), nullptr, nullptr));
    EXPECT_FALSE(ksim_class_exists("sound")) << "the last card's nodes take the class along";
}

// The control file names the card and its PCMs; the PCM file is set up,
// started by a read and read as the hw plugin does, the frames coming
// through the caller's buffer whole and in order.
TEST_F(SoundNodes, TheFilesCaptureThroughAlsasIoctls)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    std::string card = std::to_string(ksnd_card_number(k));
    ksim_file* ctl = openNode("snd/controlC" + card);
    ASSERT_TRUE(ctl);
    int version = 0;
    EXPECT_EQ(0, ioctl(ctl, SNDRV_CTL_IOCTL_PVERSION, &version));
    EXPECT_EQ(SNDRV_PROTOCOL_VERSION(2, 0, 7), version);
    snd_ctl_card_info ci{};
    ASSERT_EQ(0, ioctl(ctl, SNDRV_CTL_IOCTL_CARD_INFO, &ci));
    EXPECT_STREQ("Card", (const char*)ci.id);
    EXPECT_STREQ("ksnd", (const char*)ci.driver);
    EXPECT_STREQ("Test Card", (const char*)ci.name);
    int device = -1;
    ASSERT_EQ(0, ioctl(ctl, SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE, &device));
    EXPECT_EQ(0, device);
    ASSERT_EQ(0, ioctl(ctl, SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE, &device));
    EXPECT_EQ(-1, device);
    snd_ctl_elem_list list{};
    ASSERT_EQ(0, ioctl(ctl, SNDRV_CTL_IOCTL_ELEM_LIST, &list));
    EXPECT_EQ(unsigned(ksim_snd_ctl_count(ksnd_card_number(k))), list.count);
    EXPECT_EQ(-ENOTTY, ioctl(ctl, _IO('U', 0x7f), nullptr));

    ksim_file* pcm = openNode("snd/pcmC" + card + "D0c", O_RDWR | O_NONBLOCK);
    ASSERT_TRUE(pcm);
    snd_pcm_info info{};
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_INFO, &info));
    EXPECT_EQ(SNDRV_PCM_STREAM_CAPTURE, info.stream);
    EXPECT_EQ(unsigned(ksnd_card_number(k)), unsigned(info.card));
    snd_xferi x{};
    std::vector<uint32_t> frames(2048); // 16-bit stereo: a frame is its serial number
    x.buf = frames.data();
    x.frames = 2048;
    EXPECT_EQ(-EBADFD, ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x)) << "no setup yet";

    snd_pcm_hw_params p = wholeSpace();
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_HW_REFINE, &p));
    EXPECT_EQ(uint32_t(kS16 | kS24), p.masks[SNDRV_PCM_HW_PARAM_FORMAT].bits[0]);
    EXPECT_EQ(44100u, interval(p, SNDRV_PCM_HW_PARAM_RATE)->min);
    p = s16Stereo(8192, 0x40000);
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    EXPECT_EQ(2048u, interval(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min);
    snd_pcm_sw_params sw{};
    // A start threshold of 1 lets the first read start the stream, and 0x10000 frames, the whole
    // 0x40000-byte buffer, is where an overrun stops it. The boundary is filled in by the call.
    sw.avail_min = 2048;
    sw.start_threshold = 1;
    sw.stop_threshold = 0x10000;
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_SW_PARAMS, &sw));
    EXPECT_EQ(0u, sw.boundary % 0x10000) << "a whole number of buffers";
    EXPECT_GT(sw.boundary, 0x10000u);
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr));

    EXPECT_EQ(-EAGAIN, ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x)) << "started, nothing captured yet";
    EXPECT_EQ(-EAGAIN, x.result);
    ASSERT_EQ(2048, ksnd_produce(k, 0, 2048));
    ksnd_period_elapsed(k, 0);
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x));
    ASSERT_EQ(2048, x.result);
    for (uint32_t i = 0; i < 2048; i++)
        ASSERT_EQ(i, frames[i]) << "frame " << i;

    snd_pcm_sync_ptr sp{};
    // With APPL and AVAIL_MIN set, those two values are fetched from the stream; with the flags
    // cleared below, they are taken from the record instead. HWSYNC refreshes the hardware
    // position first.
    sp.flags = SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN | SNDRV_PCM_SYNC_PTR_HWSYNC;
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_SYNC_PTR, &sp));
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, sp.s.status.state);
    EXPECT_EQ(2048u, sp.s.status.hw_ptr);
    EXPECT_EQ(2048u, sp.c.control.appl_ptr);
    EXPECT_EQ(2048u, sp.c.control.avail_min);
    sp.flags = 0;
    sp.c.control.appl_ptr = sw.boundary;
    EXPECT_EQ(-EINVAL, ioctl(pcm, SNDRV_PCM_IOCTL_SYNC_PTR, &sp)) << "a pointer past the boundary";
    snd_pcm_status st{};
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_STATUS, &st));
    EXPECT_EQ(SNDRV_PCM_STATE_RUNNING, st.state);
    EXPECT_EQ(0u, st.avail);
    EXPECT_EQ(-ENOTTY, ioctl(pcm, _IO('A', 0x7f), nullptr));
    EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_DROP, nullptr));
}

// The status ioctl's times are in the caller's clock of the stream's type
// (TTSTAMP): its time now, and its trigger time as long before it as ksim's
// clock has run since the start or the overrun, so a program measuring an
// overrun from it (arecord) finds its length.
TEST_F(SoundNodes, TheStatusTimesAreInTheCallersClock)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    const std::string node = "snd/pcmC" + std::to_string(ksnd_card_number(k)) + "D0c";
    const long long kSecond = 1000000000LL;
    auto ns = [](const timespec& t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; };
    struct {
        int type;
        clockid_t clock;
    } cases[] = {
        { SNDRV_PCM_TSTAMP_TYPE_GETTIMEOFDAY, CLOCK_REALTIME },
        { SNDRV_PCM_TSTAMP_TYPE_MONOTONIC, CLOCK_MONOTONIC },
        { SNDRV_PCM_TSTAMP_TYPE_MONOTONIC_RAW, CLOCK_MONOTONIC_RAW },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        ksim_file* pcm = openNode(node, O_RDWR | O_NONBLOCK);
        ASSERT_TRUE(pcm);
        int type = c.type;
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_TTSTAMP, &type));
        snd_pcm_hw_params p = s16Stereo(8192, 0x10000); // 8 periods of 2048 frames
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr));
        snd_pcm_status st{};
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_STATUS, &st));
        EXPECT_EQ(0, ns(st.trigger_tstamp)) << "never started";

        // How far the trigger time lies before the status's time, 2 s of
        // ksim's clock after the event, and that time against the caller's
        // clock around the call.
        auto since = [&](const char* what) {
            SCOPED_TRACE(what);
            ksim_clock_advance(2 * kSecond);
            timespec before{}, after{};
            clock_gettime(c.clock, &before);
            snd_pcm_status now{};
            EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_STATUS, &now));
            clock_gettime(c.clock, &after);
            // The two clock readings bracket the call, so a time taken from any other clock would
            // fall outside them.
            EXPECT_LE(ns(before), ns(now.tstamp));
            EXPECT_GE(ns(after), ns(now.tstamp));
            return ns(now.tstamp) - ns(now.trigger_tstamp);
        };
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_START, nullptr));
        long long ago = since("started");
        EXPECT_GE(ago, 2 * kSecond);
        EXPECT_LT(ago, 60 * kSecond) << "not the clock's own age";
        // Eight periods of 2048 frames are exactly the 16384 frames of the 0x10000-byte buffer.
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(2048, ksnd_produce(k, 0, 2048));
            ksnd_period_elapsed(k, 0);
        }
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_STATUS, &st));
        ASSERT_EQ(SNDRV_PCM_STATE_XRUN, st.state) << "a whole buffer unread";
        ago = since("overrun");
        EXPECT_GE(ago, 2 * kSecond);
        EXPECT_LT(ago, 60 * kSecond);

        snd_pcm_sync_ptr sp{};
        sp.flags = SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN;
        timespec before{}, after{};
        clock_gettime(c.clock, &before);
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_SYNC_PTR, &sp));
        clock_gettime(c.clock, &after);
        EXPECT_LE(ns(before), ns(sp.s.status.tstamp)) << "SYNC_PTR's time too";
        EXPECT_GE(ns(after), ns(sp.s.status.tstamp));
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_DROP, nullptr));
        // The file is closed in each round, since the next one needs the only substream, and taken
        // off the list so TearDown does not close it again.
        files_.erase(std::find(files_.begin(), files_.end(), pcm));
        ksim_close(pcm);
    }
}

// REWIND and FORWARD move the application pointer as far as the buffer
// allows and answer how far, in the record and as the frames read after.
TEST_F(SoundNodes, RewindAndForwardSayHowFarThePointerMoved)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    ksim_file* pcm = openNode("snd/pcmC" + std::to_string(ksnd_card_number(k)) + "D0c", O_RDWR | O_NONBLOCK);
    ASSERT_TRUE(pcm);
    auto move = [&](unsigned long cmd, snd_pcm_uframes_t frames, long* result) {
        // The argument goes in as a frame count and comes back as the distance moved or a negative
        // error, so it is read as signed.
        snd_pcm_uframes_t arg = frames;
        long rc = ioctl(pcm, cmd, &arg);
        *result = (long)(snd_pcm_sframes_t)arg;
        return rc;
    };
    long moved = 0;
    EXPECT_EQ(-EBADFD, move(SNDRV_PCM_IOCTL_REWIND, 16, &moved)) << "no setup yet";
    EXPECT_EQ(-EBADFD, moved);

    snd_pcm_hw_params p = s16Stereo(8192, 32768); // four periods of 2048 frames
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    snd_pcm_sw_params sw{};
    sw.avail_min = 1;
    sw.start_threshold = 1;
    sw.stop_threshold = 8192;
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_SW_PARAMS, &sw));
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr));
    EXPECT_EQ(0, move(SNDRV_PCM_IOCTL_FORWARD, 16, &moved));
    EXPECT_EQ(0, moved) << "prepared, nothing captured";

    std::vector<uint32_t> frames(1024);
    snd_xferi x{};
    x.buf = frames.data();
    x.frames = 1024;
    EXPECT_EQ(-EAGAIN, ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x)) << "the read starts the stream";
    ASSERT_EQ(4096, ksnd_produce(k, 0, 4096));
    ksnd_period_elapsed(k, 0);
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x));
    ASSERT_EQ(1024, x.result);

    struct Step {
        const char* what;
        unsigned long cmd;
        snd_pcm_uframes_t asked;
        long moved;
        unsigned long avail; // after it
    };
    // The steps start with 4096 frames captured and 1024 read, so 3072 are unread. Forward 1000
    // leaves 2072, rewind 1500 gives 3572, and the large forward is cut to those 3572. Rewinding
    // 3996 from position 4096 lands on frame 100.
    const Step steps[] = {
        { "forward within the unread", SNDRV_PCM_IOCTL_FORWARD, 1000, 1000, 2072 },
        { "nothing asked", SNDRV_PCM_IOCTL_REWIND, 0, 0, 2072 },
        { "rewind over read frames", SNDRV_PCM_IOCTL_REWIND, 1500, 1500, 3572 },
        { "forward past the unread", SNDRV_PCM_IOCTL_FORWARD, 99999, 3572, 0 },
        { "forward with nothing unread", SNDRV_PCM_IOCTL_FORWARD, 1, 0, 0 },
        { "rewind to frame 100", SNDRV_PCM_IOCTL_REWIND, 3996, 3996, 3996 },
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(0, move(st.cmd, st.asked, &moved));
        EXPECT_EQ(st.moved, moved);
        snd_pcm_status status{};
        ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_STATUS, &status));
        EXPECT_EQ(st.avail, status.avail);
    }
    x.frames = 64;
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x));
    ASSERT_EQ(64, x.result);
    EXPECT_TRUE(serials(frames, 64, 100)) << "read again from where the rewind went";

    // The position is now 164 and 10240 frames have been captured, so 10076 are unread, more than
    // the 8192 the buffer holds.
    ASSERT_EQ(6144, ksnd_produce(k, 0, 6144)); // a whole buffer unread
    ksnd_period_elapsed(k, 0);
    EXPECT_EQ(-EPIPE, move(SNDRV_PCM_IOCTL_REWIND, 1, &moved)) << "overrun";
    EXPECT_EQ(-EPIPE, moved);
}

// The PCM file polls as the kernel's: readable once avail_min frames are
// there in PREPARED and RUNNING, while frames are left in DRAINING, at once
// with POLLERR in every other state; the waiter hooked by the first poll is
// woken wherever the stream's sleepers are (periods, stops, overruns,
// disconnection). The control file has no poll: readable and writable.
TEST_F(SoundNodes, ThePcmPollsAsTheKernelsAndWakesItsWaiter)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    std::string card = std::to_string(ksnd_card_number(k));
    ksim_file* ctl = openNode("snd/controlC" + card);
    ksim_file* pcm = openNode("snd/pcmC" + card + "D0c", O_RDWR | O_NONBLOCK);
    ASSERT_TRUE(ctl && pcm);
    std::atomic<int> wakes{ 0 };
    auto wake = [](void* ctx) { ++*static_cast<std::atomic<int>*>(ctx); };
    EXPECT_EQ(unsigned(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM), ksim_poll(ctl, wake, &wakes));

    std::vector<uint32_t> frames(8192);
    snd_xferi x{};
    x.buf = frames.data();
    auto read = [&](snd_pcm_uframes_t n) {
        x.frames = n;
        x.result = 0;
        ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x);
        return long(x.result);
    };
    auto elapse = [&](unsigned long n) {
        ksnd_produce(k, 0, n);
        ksnd_period_elapsed(k, 0);
    };
    auto setUp = [&] {
        snd_pcm_hw_params p = s16Stereo(8192, 32768); // four periods of 2048 frames
        snd_pcm_sw_params sw{};
        sw.avail_min = 2048;
        sw.start_threshold = 1;
        sw.stop_threshold = 8192;
        return ioctl(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p) || ioctl(pcm, SNDRV_PCM_IOCTL_SW_PARAMS, &sw);
    };
    const unsigned in = POLLIN | POLLRDNORM, err = in | POLLERR;
    struct Step {
        const char* what;
        std::function<void()> act;
        unsigned mask;
        bool woken;
    };
    // The steps run in order on one stream. Wakes are counted during the action only, and the mask
    // is polled after it.
    const Step steps[] = {
        { "open", [] {}, err, false },
        { "set up", [&] { EXPECT_EQ(0, setUp()); }, err, false },
        { "prepared", [&] { EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr)); }, 0, false },
        { "started by a read", [&] { EXPECT_EQ(-EAGAIN, read(2048)); }, 0, false },
        { "less than avail_min", [&] { elapse(1024); }, 0, false },
        { "avail_min reached", [&] { elapse(1024); }, in, true },
        { "read", [&] { EXPECT_EQ(2048, read(2048)); }, 0, false },
        { "a period", [&] { elapse(2048); }, in, true },
        { "drained with frames left", [&] { EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_DRAIN, nullptr)); }, in, true },
        { "drained out", [&] { EXPECT_EQ(2048, read(2048)); }, err, false },
        { "prepared again", [&] { EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr)); }, 0, false },
        { "overrun", [&] {
             EXPECT_EQ(-EAGAIN, read(2048));
             elapse(4096);
             elapse(4096); // a whole buffer unread
         }, err, true },
        { "dropped", [&] {
             EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr));
             EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_START, nullptr));
             EXPECT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_DROP, nullptr));
         }, err, true },
        { "disconnected", [&] { EXPECT_EQ(0, ksnd_disconnect(k)); }, err, true },
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        int before = wakes.load();
        st.act();
        EXPECT_EQ(st.woken, wakes.load() > before);
        EXPECT_EQ(st.mask, ksim_poll(pcm, wake, &wakes));
    }
    int before = wakes.load();
    // The hooked waiter points at the local counter, so the files are closed here, while it still
    // exists; closing must not call it.
    for (auto* f : files_)
        ksim_close(f);
    files_.clear();
    EXPECT_EQ(before, wakes.load());
}

// The PCM's READI_FRAMES takes the flags again from the file's source (a
// daemon's caller may have cleared O_NONBLOCK unseen); no other call asks.
TEST_F(SoundNodes, OnlyTheReadTakesTheFlagsFromTheSource)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    ksim_file* pcm = openNode("snd/pcmC" + std::to_string(ksnd_card_number(k)) + "D0c", O_RDWR);
    ASSERT_TRUE(pcm);
    int asked = 0;
    // The source answers with O_NONBLOCK although the file was opened blocking, and counts how
    // often it is asked.
    ksim_file_flags_source(pcm, [](void* ctx, int* flags) {
        ++*static_cast<int*>(ctx);
        *flags = O_NONBLOCK;
        return 1;
    }, &asked);
    int version = 0;
    snd_pcm_hw_params p = s16Stereo(8192, 32768);
    snd_pcm_status st{};
    snd_pcm_sync_ptr sp{};
    sp.flags = SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN;
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PVERSION, &version));
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr));
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_STATUS, &st));
    ASSERT_EQ(0, ioctl(pcm, SNDRV_PCM_IOCTL_SYNC_PTR, &sp));
    EXPECT_EQ(0, asked);
    std::vector<uint32_t> frames(2048);
    snd_xferi x{};
    x.buf = frames.data();
    x.frames = 2048;
    EXPECT_EQ(-EAGAIN, ioctl(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x)) << "opened blocking, set non-blocking since";
    EXPECT_EQ(1, asked);
}

TEST_F(SoundNodes, OpenFilesOfADisconnectedCardGiveEnodevAndItsFreeWaitsForTheirClose)
{
    ksnd* k = make(boardLike());
    ASSERT_TRUE(k);
    std::string card = std::to_string(ksnd_card_number(k));
    ksim_file* ctl = openNode("snd/controlC" + card);
    ksim_file* pcm = openNode("snd/pcmC" + card + "D0c");
    ASSERT_TRUE(ctl && pcm);
    ksim_file* again = nullptr;
    EXPECT_EQ(-EBUSY, ksim_open(("snd/pcmC" + card + "D0c").c_str(), O_RDWR, &again)) << "one substream";
    ASSERT_EQ(0, ksnd_disconnect(k));
    snd_ctl_card_info ci{};
    EXPECT_EQ(-ENODEV, ioctl(ctl, SNDRV_CTL_IOCTL_CARD_INFO, &ci));
    snd_pcm_hw_params p = wholeSpace();
    EXPECT_EQ(-ENODEV, ioctl(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    EXPECT_EQ(-ENODEV, ioctl(pcm, SNDRV_PCM_IOCTL_PREPARE, nullptr));
    // freeCard changes made_ on the other thread, so this thread leaves the list alone until get()
    // has returned.
    auto freed = std::async(std::launch::async, [&] { return freeCard(k, true); });
    EXPECT_EQ(std::future_status::timeout, freed.wait_for(std::chrono::milliseconds(100)));
    for (auto* f : files_)
        ksim_close(f);
    files_.clear();
    EXPECT_EQ(0, freed.get());
}

} // namespace
