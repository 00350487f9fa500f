// The board's sound card through ksim's ALSA client side: the card and its
// capture streams, parameters refined to what each input gives, periods
// delivered while capturing, the mixer controls, stopping and closing
// while a capture is under way, an input that goes quiet, removal with a
// stream open, the sound card switched off, and the owner the node and the
// stream share.
#include "adv761x_model.h"
#include "audio_capture.h"
#include "audioring.h"
#include "fpga_audio.h"
#include "gen2_audio_card.h"
#include "gen2fpga.h"
#include "merlin_fixture.h"
#include "testcard_regs.h"
#include "that5263.h"
#include "tlv320.h"

#include <kestrel_ioctl.h>
#include <ksim/sound.h>

#include <cerrno>
#include <map>

namespace {

// Formats travel as a mask with one bit per format number, so comparing a refined space's whole
// mask with this constant also proves that no other format is left in it.
const uint64_t kS16 = 1ull << KSIM_SND_FORMAT_S16_LE;
const uint64_t kS32 = 1ull << KSIM_SND_FORMAT_S32_LE;
const KestrelAudioFormat kStereo48k{ 2, 48000, 3 };

// Lets Pcm close its stream when it goes out of scope, which covers a test that an ASSERT ends
// early. unique_ptr skips the deleter for a null pointer, so an open that gave no stream closes
// nothing.
struct PcmDeleter {
    void operator()(ksim_snd_pcm* s) const { ksim_snd_pcm_close(s); }
};
using Pcm = std::unique_ptr<ksim_snd_pcm, PcmDeleter>;

// Fixture for the first group of boards and base of the Gen2 one. A test plugs a board, opens a
// stream with open(), configures it with setup() and pulls audio with read(); the mixer tests find
// a control's number with controls() and then use info(), value() and write(). Helpers that return
// something can only record failures with EXPECT, because gtest's ASSERT macros need a void
// function, so a test may run on after one of them has failed.
class SoundCard : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load("loglevel=3");
        // Fast, but slow enough that a reader held up on a busy machine
        // still finds room in the buffer (over a third of a second).
        ksim_clock_set_rate(4);
        // The CPU sees what the card wrote only after a sync.
        ksim_dma_set_bounce(1);
    }
    // The bounce mode and the clock rate belong to ksim and not to this object, so destroying the
    // fixture would not restore them. They are put back here, before the base class tears down.
    void TearDown() override
    {
        ksim_dma_set_bounce(0);
        ksim_clock_set_rate(1);
        MerlinTest::TearDown();
    }
    // Plugs a board and checks that its probe succeeded. The card is returned even if that check
    // fails, so the caller carries on with whatever was plugged.
    testcard* plugAudio(uint16_t device, testcard_options opt = {})
    {
        testcard* c = plug(device, 10, opt);
        EXPECT_EQ(0, ksim_pci_probe_result(fn(c)));
        return c;
    }
    // Sets what the HDMI receiver model reports about the incoming audio. The rate goes in as a
    // code: 2 is what the tests below read back as 48000. With present false, two fields of the
    // model's struct are cleared while the code is still passed on.
    static void hdmiSource(testcard* c, uint8_t code, bool present = true)
    {
        adv761x_audio a{ uint8_t(present ? 1 : 0), 0, present, code };
        adv761x_model_set_audio(testcard_hdmi(c), &a);
    }
    // Opens a capture stream. Without rc, success is expected and a failure is recorded here. With
    // rc, the result is handed over unjudged, for callers that expect the open to be refused.
    static Pcm open(int card, int device, int* rc = nullptr)
    {
        ksim_snd_pcm* s = nullptr;
        int r = ksim_snd_pcm_open(card, device, KSIM_SND_CAPTURE, &s);
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(0, r);
        return Pcm(s);
    }
    // A fresh, unrestricted parameter space. Refining narrows the struct in place, so a test that
    // wants to try another value starts again from here instead of reusing the last result.
    static ksim_snd_hw_params space()
    {
        ksim_snd_hw_params p;
        ksim_snd_hw_any(&p);
        return p;
    }
    // 16-bit stereo at 48 kHz in the whole preallocated buffer, prepared.
    static int setup(ksim_snd_pcm* s, unsigned period_bytes = 8192, unsigned buffer_bytes = 0x40000)
    {
        // The defaults are 8192-byte periods, which at 4 bytes a frame is 2048 frames or about 43
        // ms, in a buffer of 0x40000 bytes: 32 periods, 65536 frames, about 1.37 s of audio.
        ksim_snd_hw_params p = space();
        p.formats = kS16;
        ksim_snd_hw_set(&p.rate, 48000);
        ksim_snd_hw_set(&p.channels, 2);
        ksim_snd_hw_set(&p.period_bytes, period_bytes);
        ksim_snd_hw_set(&p.buffer_bytes, buffer_bytes);
        int rc = ksim_snd_pcm_hw_params(s, &p);
        // The stream is prepared only if the parameters were accepted, and the first failure is
        // what the caller sees. No start call follows: the tests go straight on to read().
        return rc ? rc : ksim_snd_pcm_prepare(s);
    }
    static std::vector<uint8_t> read(ksim_snd_pcm* s, unsigned long frames)
    {
        // Four bytes a frame holds for 16-bit stereo only, so this helper fits streams configured
        // by setup() and no other format.
        std::vector<uint8_t> data(frames * 4);
        long got = ksim_snd_pcm_read(s, data.data(), frames, 10000);
        EXPECT_EQ(long(frames), got);
        // Cuts the buffer down to what really arrived, and to nothing after an error, so the
        // caller never takes the zero filling for captured audio.
        data.resize(got > 0 ? size_t(got) * 4 : 0);
        return data;
    }
    // A TLV320 input's stream: its five stereo 16-bit rates.
    static void expectTheTlv320sSpace(ksim_snd_pcm* s, ksim_snd_hw_params* p)
    {
        // An ASSERT here leaves only this helper. The calling test goes on, with p as the failed
        // refinement left it.
        ASSERT_EQ(0, ksim_snd_pcm_hw_refine(s, p));
        EXPECT_EQ(kS16, p->formats) << "the TLV320's list";
        EXPECT_EQ(2u, p->channels.min);
        EXPECT_EQ(2u, p->channels.max);
        EXPECT_EQ(8000u, p->rate.min);
        EXPECT_EQ(48000u, p->rate.max);
    }
    // A second of 16-bit stereo at 48 kHz read in periods, at the audio's
    // own pace, holds a 440 Hz tone at level (after the first two pages).
    // The clock runs at real time here: the buffer then holds over a second
    // of audio, the slack a reader on a loaded machine needs (at four times
    // real time a reader kept off its CPU for a third of a second overran).
    // The callers plug their card without the periodic format check: its
    // codec transfers over the I2C models take seconds of real time on a
    // loaded machine while the clock runs, and a first period reported more
    // than half a buffer late is taken for a wrapped buffer (an overrun).
    static void expectASecondOfTone(ksim_snd_pcm* s, double level)
    {
        // Set before the starting time is taken, so the whole measurement runs at one clock rate.
        ksim_clock_set_rate(1);
        int64_t begin = ksim_clock_ns();
        std::vector<uint8_t> all;
        // 24 reads of 2048 frames are 49152 frames, or 1.024 s at 48 kHz. Each read asks for
        // exactly one of setup()'s default periods.
        for (int i = 0; i < 24; i++) {
            auto part = read(s, 2048);
            all.insert(all.end(), part.begin(), part.end());
        }
        // Back to the fixture's own rate, since callers may go on to close this stream and run
        // further cases.
        ksim_clock_set_rate(4);
        // Only a lower bound: 1.024 s of audio must not arrive in less than 0.9 s, which would
        // mean it was not paced by the sample rate. There is no upper bound, so a slow machine
        // does not fail here.
        EXPECT_GE(ksim_clock_ns() - begin, 900000000);
        EXPECT_EQ(KSIM_SND_STATE_RUNNING, state(s));
        // Has to be an ASSERT, placed before the erase: after a failed read there might be fewer
        // bytes than the two pages cut off below, and erasing past the end is undefined.
        ASSERT_EQ(24u * 2048 * 4, all.size());
        all.erase(all.begin(), all.begin() + 2 * AR_PAGE);
        // Every channel measured must carry the tone, so a silent or swapped-in channel shows up
        // even when the other one is right.
        for (auto& ch : measureTone(all, 2, 2, 48000)) {
            EXPECT_NEAR(440, ch.freqHz, 5);
            EXPECT_NEAR(level, ch.levelDbfs, 0.5);
        }
    }
    // A failed status query comes back as its negative error code in place of a state, so a test
    // comparing with a particular state fails and prints the code.
    static int state(ksim_snd_pcm* s)
    {
        ksim_snd_pcm_status st{};
        int rc = ksim_snd_pcm_get_status(s, &st);
        return rc < 0 ? rc : st.state;
    }
    // The card's mixer controls of one PCM device, by name.
    static std::map<std::string, unsigned> controls(int card, unsigned device)
    {
        // Devices of one card use the same control names, such as "Capture Switch", and are told
        // apart by the control's index, which holds the PCM device number. Looking up a missing
        // name with [] yields 0 and adds it to the map, so tests call count() or check for 0
        // before they use a number.
        std::map<std::string, unsigned> out;
        for (int i = 0, n = ksim_snd_ctl_count(card); i < n; i++) {
            ksim_snd_ctl_id id{};
            if (ksim_snd_ctl_list(card, i, &id) == 0 && id.iface == KSIM_SND_CTL_IFACE_MIXER && id.index == device)
                out[id.name] = id.numid;
        }
        return out;
    }
    // For an enumerated control, item picks the entry whose name is returned, so listing all names
    // takes one call per item. For other types it stays 0.
    static ksim_snd_ctl_info info(int card, unsigned numid, unsigned item = 0)
    {
        ksim_snd_ctl_info i{};
        EXPECT_EQ(0, ksim_snd_ctl_get_info(card, numid, item, &i));
        return i;
    }
    static ksim_snd_ctl_value value(int card, unsigned numid)
    {
        ksim_snd_ctl_value v{};
        EXPECT_EQ(0, ksim_snd_ctl_read(card, numid, &v));
        return v;
    }
    // Writes one value per channel, in the order listed; slots not listed stay zero. Enumerated
    // controls use their own array, while switches go through the integer one like volumes. The
    // result is returned unchecked, because several tests want a refusal.
    static int write(int card, unsigned numid, std::initializer_list<long> values, bool enumerated = false)
    {
        ksim_snd_ctl_value v{};
        int i = 0;
        for (long x : values) {
            if (enumerated)
                v.value.enumerated[i++] = unsigned(x);
            else
                v.value.integer[i++] = x;
        }
        return ksim_snd_ctl_write(card, numid, &v);
    }
};

TEST_F(SoundCard, ABoardIsOneCardWithACaptureStreamPerAudioInput)
{
    // Counted before anything is plugged, so that the first board can be shown to add no card.
    int cards = ksim_snd_card_count();
    plugAudio(0x3B10);
    EXPECT_EQ(cards, ksim_snd_card_count()) << "a model without audio inputs has none";
    plugAudio(0x3B00);
    ksim_snd_card_info ci{};
    // Card 0 belongs to the second board, since the first one registered none.
    ASSERT_EQ(0, ksim_snd_card_get_info(0, &ci));
    EXPECT_STREQ("MorvaneAudio", ci.driver);
    EXPECT_STREQ("harrier", ci.shortname);
    EXPECT_STREQ("harrier - SIM001001", ci.longname);
    EXPECT_STREQ(ci.longname, ci.mixername);
    EXPECT_TRUE(ci.registered);

    const struct {
        const char *id, *name;
    } streams[] = { { "SIM001001.audio0", "Line in" }, { "SIM001001.audio1", "audio1" } };
    // Starting from -1 asks for the first device, and each answer is fed back in to get the next.
    // The same call gives -1 when there are no more, which the last check uses to show that two
    // streams are all there are.
    int device = -1;
    for (const auto& s : streams) {
        device = ksim_snd_pcm_next_device(0, device);
        ASSERT_LE(0, device);
        ksim_snd_pcm_info pi{};
        ASSERT_EQ(0, ksim_snd_pcm_get_info(0, device, KSIM_SND_CAPTURE, &pi));
        EXPECT_STREQ(s.id, pi.id);
        EXPECT_STREQ(s.name, pi.name);
        EXPECT_EQ(1, pi.subdevices);
        // Asks the same device for its playback side, so the -ENOENT is about the direction and
        // not about a device that does not exist.
        EXPECT_EQ(-ENOENT, ksim_snd_pcm_get_info(0, device, KSIM_SND_PLAYBACK, &pi)) << "capture only";
    }
    EXPECT_EQ(-1, ksim_snd_pcm_next_device(0, device));
}

TEST_F(SoundCard, ParametersAreRefinedToWhatTheInputGives)
{
    testcard* c = plugAudio(0x3B00);
    {
        // The inner block closes the analog stream before the HDMI input is tried.
        Pcm analog = open(0, 0);
        ksim_snd_hw_params p = space();
        expectTheTlv320sSpace(analog.get(), &p);
        EXPECT_EQ(8192u, p.period_bytes.min);
        EXPECT_EQ(0x40000u, p.buffer_bytes.max) << "the preallocated buffer";
        EXPECT_EQ(2u, p.periods.min);
        EXPECT_TRUE(p.periods.integer);
        p = space();
        // Above the 48000 the TLV320's range ends at, so no rate is left and the refinement has to
        // fail instead of picking the nearest one.
        ksim_snd_hw_set(&p.rate, 96000);
        EXPECT_EQ(-EINVAL, ksim_snd_pcm_hw_refine(analog.get(), &p));
        p = space();
        // One and a half steps of 8192. It lies above the minimum and well inside the buffer, so
        // only the step rule can refuse it.
        ksim_snd_hw_set(&p.period_bytes, 12288);
        EXPECT_EQ(-EINVAL, ksim_snd_pcm_hw_refine(analog.get(), &p)) << "periods in steps of 8192 bytes";
    }

    int rc = 0;
    // No HDMI source has been set yet. The device exists and is listed, but opening it is refused
    // with an error that invites a later try.
    Pcm none = open(0, 1, &rc);
    EXPECT_EQ(-EAGAIN, rc) << "detected without a format it can give";
    // release() gives up the handle without running the deleter, so no close follows an open that
    // was refused.
    none.release();

    hdmiSource(c, 2);
    // The same device that was refused above now opens, with nothing changed but the source: the
    // input is looked at again rather than judged once at plug time.
    Pcm hdmi = open(0, 1);
    ksim_snd_hw_params p = space();
    ASSERT_EQ(0, ksim_snd_pcm_hw_refine(hdmi.get(), &p));
    EXPECT_EQ(48000u, p.rate.min);
    EXPECT_EQ(48000u, p.rate.max) << "exactly the detected rate";
    EXPECT_EQ(kS16, p.formats) << "and its format";
}

// Reads are woken as the thread reports its captures: a second of audio in
// periods, arriving at the audio's own pace.
TEST_F(SoundCard, PeriodsAreDeliveredWhileCapturing)
{
    ASSERT_EQ(0, ksim_param_set("merlin", "audio_check_interval", "0")); // see expectASecondOfTone
    testcard* c = plugAudio(0x3A00);
    testcard_set_tone(c, 0, 440, -30);
    Pcm s = open(0, 0);
    ASSERT_EQ(0, setup(s.get()));
    // The model's tone goes in at -30 dBFS and is expected 14 dB louder. That matches the volume
    // control's starting value in the mixer test: 28 steps of 0.5 dB.
    expectASecondOfTone(s.get(), -30 + 14);
}

TEST_F(SoundCard, TheMixerControlsDriveTheGrabberAndTheCodec)
{
    testcard* c = plugAudio(0x3B00);
    hdmiSource(c, 2);
    // Device 0 is the analog input and device 1 the HDMI one; each map holds only the controls
    // whose index is that device.
    auto analog = controls(0, 0), hdmi = controls(0, 1);
    EXPECT_EQ((std::map<std::string, unsigned>{ { "Capture Volume", analog["Capture Volume"] },
                                                { "Input Source", analog["Input Source"] },
                                                { "Capture Switch", analog["Capture Switch"] },
                                                { "DCFilter Capture Switch", analog["DCFilter Capture Switch"] } }),
              analog);
    EXPECT_EQ(3u, hdmi.size()) << "no volume on HDMI";
    ASSERT_TRUE(hdmi.count("Sample Rate Capture Switch") && hdmi.count("Capture Switch") && hdmi.count("Input Source"));

    // The stream stays open for the rest of the test, and one read has gone through before the
    // codec's registers are looked at, so the control writes below land on a codec in use.
    Pcm s = open(0, 0);
    ASSERT_EQ(0, setup(s.get()));
    read(s.get(), 1024);
    tlv320_model* adc = testcard_tlv320(c, 0);

    ksim_snd_ctl_info vi = info(0, analog["Capture Volume"]);
    EXPECT_EQ(KSIM_SND_CTL_INTEGER, vi.type);
    EXPECT_EQ(2u, vi.count);
    EXPECT_EQ(0, vi.min);
    EXPECT_EQ(40, vi.max) << "20 dB in steps of 0.5 dB";
    EXPECT_EQ(28, value(0, analog["Capture Volume"]).value.integer[0]);
    // Left and right are given different values, so swapped channels or one value used for both
    // would show. They land in registers 15 and 16 of page 0.
    EXPECT_EQ(0, write(0, analog["Capture Volume"], { 10, 20 }));
    // The top bit is masked off because it is the channel's mute, driven by "Capture Switch"
    // further down, and not part of the gain.
    EXPECT_EQ(10, tlv320_model_reg(adc, 0, 15) & 0x7F);
    EXPECT_EQ(20, tlv320_model_reg(adc, 0, 16) & 0x7F);
    EXPECT_EQ(20, value(0, analog["Capture Volume"]).value.integer[1]);

    // Item 2 is the last of three. The write of 3 below is therefore the first value out of range,
    // and the read after it shows that the refusal left the selection alone.
    ksim_snd_ctl_info ii = info(0, analog["Input Source"], 2);
    EXPECT_EQ(KSIM_SND_CTL_ENUMERATED, ii.type);
    EXPECT_EQ(3u, ii.items);
    EXPECT_STREQ("Balanced", ii.item_name);
    EXPECT_EQ(0, write(0, analog["Input Source"], { 2 }, true));
    EXPECT_EQ(-EINVAL, write(0, analog["Input Source"], { 3 }, true)) << "one past the inputs";
    EXPECT_EQ(2u, value(0, analog["Input Source"]).value.enumerated[0]) << "the last item put stays";
    EXPECT_EQ(0x87, tlv320_model_reg(adc, 0, 22) & 0x87) << "balanced: the line pins, differential";

    // The switch and the chip's bit have opposite senses: 0 means not capturing, which sets the
    // mute bit in register 15, and 1 leaves the bit in register 16 clear.
    EXPECT_EQ(0, write(0, analog["Capture Switch"], { 0, 1 }));
    EXPECT_TRUE(tlv320_model_reg(adc, 0, 15) & 0x80);
    EXPECT_FALSE(tlv320_model_reg(adc, 0, 16) & 0x80);
    EXPECT_EQ(0, value(0, analog["Capture Switch"]).value.integer[0]);
    EXPECT_EQ(1, value(0, analog["Capture Switch"]).value.integer[1]);

    EXPECT_EQ(KSIM_SND_CTL_BOOLEAN, info(0, analog["DCFilter Capture Switch"]).type);
    EXPECT_EQ(1, value(0, analog["DCFilter Capture Switch"]).value.integer[0]);
    EXPECT_EQ(0, write(0, analog["DCFilter Capture Switch"], { 0 }));
    EXPECT_EQ(0, tlv320_model_reg(adc, 0, 12));

    // This control only reports the detected rate, which is why it offers no write access.
    unsigned rate = hdmi["Sample Rate Capture Switch"];
    ksim_snd_ctl_info ri = info(0, rate, 3);
    EXPECT_EQ(9u, ri.items);
    EXPECT_STREQ("48000", ri.item_name);
    EXPECT_FALSE(ri.access & KSIM_SND_CTL_WRITE);
    const struct {
        uint8_t code;
        bool present;
        unsigned item;
    } rates[] = { { 2, true, 3 }, { 0, true, 2 }, { 10, true, 5 }, { 12, true, 0 }, { 2, false, 0 } };
    // The source changes under an open control and each read must follow it at once. Code 2 gives
    // item 3, "48000", while the same code with no audio present gives item 0; so does code 12,
    // although audio is present.
    for (const auto& r : rates) {
        hdmiSource(c, r.code, r.present);
        EXPECT_EQ(r.item, value(0, rate).value.enumerated[0]) << int(r.code);
    }
    // Item 1 is within the nine offered, so the write is refused for lack of access and not for
    // its value.
    EXPECT_EQ(-EPERM, write(0, rate, { 1 }, true));
}

// Controls of the codecs' own: an enumerated one whose item names follow
// once its kind is known, switches on the ADC and on the preamplifier.
TEST_F(SoundCard, TheCodecsOwnControlsReachTheirChips)
{
    testcard* lanner = plugAudio(0x3E00);
    auto mix = controls(0, 0);
    ASSERT_TRUE(mix.count("Input Mix Capture Enum") && mix.count("Mic BIAS Capture Switch"));
    unsigned e = mix["Input Mix Capture Enum"];
    EXPECT_EQ(KSIM_SND_CTL_ENUMERATED, info(0, e).type);
    // Item names are read only after the type has been checked, and item 2 is the last of three,
    // which makes the write of 3 below one too many.
    ksim_snd_ctl_info item = info(0, e, 2);
    EXPECT_EQ(3u, item.items);
    EXPECT_STREQ("Mic", item.item_name);
    EXPECT_EQ(0u, value(0, e).value.enumerated[0]) << "both inputs mixed";
    EXPECT_EQ(0, write(0, e, { 1 }, true));
    EXPECT_EQ(1u, value(0, e).value.enumerated[0]);
    EXPECT_EQ(0xFF, tlv320_model_reg(testcard_tlv320(lanner, 0), 0, 17)) << "the microphone pins unrouted";
    EXPECT_EQ(-EINVAL, write(0, e, { 3 }, true));
    EXPECT_EQ(0, write(0, mix["Mic BIAS Capture Switch"], { 1 }));
    EXPECT_EQ(0x80, tlv320_model_reg(testcard_tlv320(lanner, 0), 0, 25));
    // The first board goes before the next is plugged, so the new one is card 0 again and the
    // lookups below cannot find the old controls.
    unplugAll();

    testcard* saker = plugAudio(0x6000);
    auto pre = controls(0, 0);
    ASSERT_TRUE(pre.count("Phantom Power Capture Switch"));
    EXPECT_TRUE(pre.count("DCFilter Capture Switch")) << "the ADC's behind the board's";
    EXPECT_EQ(0, value(0, pre["Phantom Power Capture Switch"]).value.integer[0]);
    EXPECT_EQ(0, write(0, pre["Phantom Power Capture Switch"], { 1 }));
    // Read from the preamplifier model itself, so the control is shown to reach the chip and not
    // just to remember what was written.
    EXPECT_EQ(1, that5263_model_output(testcard_preamp(saker), 0));
    EXPECT_EQ(1, value(0, pre["Phantom Power Capture Switch"]).value.integer[0]);
}

// The thread is inside a capture (waiting for the ring's next page) when
// the stream is dropped and its buffer freed: hw_free and prepare wait for
// it, so it neither fills a freed list nor reports a period of a closed
// stream (ksim reports either).
TEST_F(SoundCard, StoppingAndClosingWhileACaptureIsUnderWay)
{
    testcard* c = plugAudio(0x3A00);
    audioring_block* rings = testcard_audio(c);
    // Several rounds, because the stop meets the capture thread at a slightly different moment
    // each time, and because each reopening shows that the last close left the input usable.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Pcm s = open(0, 0);
        ASSERT_EQ(0, setup(s.get()));
        read(s.get(), 1024);
        ASSERT_TRUE(waitFor([&] { return audioring_armed(rings, 0); })) << "the thread waits for a page";
        // Dropped while the thread still waits for a page. The prepare and the read that follow
        // show that the stream captures again with the same parameters, without a new hw_params.
        ASSERT_EQ(0, ksim_snd_pcm_drop(s.get()));
        ASSERT_EQ(0, ksim_snd_pcm_prepare(s.get()));
        read(s.get(), 1024);
        ASSERT_TRUE(waitFor([&] { return audioring_armed(rings, 0); }));
        // Closes the stream now rather than at the end of the scope, so the next line can check
        // that closing stopped the audio path.
        s.reset();
        EXPECT_FALSE(audioring_running(rings, 0)) << "the audio path stopped with the stream";
    }
}

TEST_F(SoundCard, AnInputThatGoesQuietStopsTheStreamAsDisconnected)
{
    testcard* c = plugAudio(0x3A00);
    Pcm s = open(0, 0);
    ASSERT_EQ(0, setup(s.get()));
    read(s.get(), 1024);
    // Stops the simulated input while the stream is running. Nothing tells the stream directly: it
    // has to find out by waiting in vain for the next page.
    audioring_stall(testcard_audio(c), 0, 1);
    // Measured on ksim's clock, which runs at four times real time here. The 450 ms bound below
    // leaves 50 ms under the capture's wait, a little more than the 43 ms one 8192-byte period
    // lasts.
    int64_t stalled = ksim_clock_ns();
    // Waits for any state but RUNNING and leaves the next line to say which, so a stream that
    // ended as an overrun is reported as the wrong state and not as a timeout.
    EXPECT_TRUE(waitFor([&] { return state(s.get()) != KSIM_SND_STATE_RUNNING; }, 20000));
    EXPECT_EQ(KSIM_SND_STATE_DISCONNECTED, state(s.get()));
    // The capture's 500 ms wait may have begun up to a page before the stall.
    EXPECT_GE(ksim_clock_ns() - stalled, 450000000) << "after the capture's wait";
    std::vector<uint8_t> buf(4096);
    // Must be an error, below zero: a count of 0 would look like a read that merely had nothing
    // yet.
    EXPECT_GT(0, ksim_snd_pcm_read(s.get(), buf.data(), 1024, 100));
}

TEST_F(SoundCard, RemovingTheBoardWithAStreamOpen)
{
    testcard* c = plugAudio(0x3A00);
    // Fetched before the unplug, because the reference count is checked after the device has gone.
    board* b = boardOf(c);
    Pcm s = open(0, 0);
    ASSERT_EQ(0, setup(s.get()));
    read(s.get(), 1024);
    ksim_pci_unplug(fn(c));
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(-ENODEV, ksim_snd_pcm_read(s.get(), buf.data(), 1024, 100));
    ksim_snd_card_info ci{};
    // The card is still listed at this point, marked as disconnected: the open stream keeps it and
    // the board alive.
    ASSERT_EQ(0, ksim_snd_card_get_info(0, &ci));
    EXPECT_TRUE(ci.disconnected);
    EXPECT_EQ(1, mt_board_refcount(b)) << "the stream's board reference";
    // Gives up the last reference. Only after this can the card disappear from the count, so the
    // order of this line and the final check matters.
    s.reset();
    unplugAll();
    EXPECT_EQ(0, ksim_snd_card_count()) << "freed with the board";
}

TEST_F(SoundCard, TheNodeAndTheStreamShareOneCaptureOwner)
{
    plugAudio(0x3A00);
    Node node("morvaneaudio9");
    {
        // Opening alone takes the ownership, with no parameters set. The block ends it by closing
        // the stream, after which the same start on the node succeeds.
        Pcm s = open(0, 0);
        EXPECT_EQ(-EPERM, node.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k)) << "the stream owns it";
    }
    ASSERT_EQ(0, node.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    int rc = 0;
    // The node was opened before the stream above without standing in its way; it is the start
    // just made that now blocks this open.
    Pcm s = open(0, 0, &rc);
    EXPECT_EQ(-EPERM, rc) << "and the node, once started";
    s.release();
}

TEST_F(SoundCard, WithoutTheSoundCardTheAudioNodesWork)
{
    // SetUp has already loaded the driver with the sound card on, so it is unloaded first and
    // loaded again with the option that turns the card off.
    unload();
    load("alsa_enable=0");
    int cards = ksim_snd_card_count();
    plugAudio(0x3A00);
    EXPECT_EQ(cards, ksim_snd_card_count());
    Node node("morvaneaudio9");
    ASSERT_EQ(0, node.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    std::vector<uint8_t> buf(4096);
    // The whole 4096 bytes must come back, which shows that capture through the node does not
    // depend on the ALSA side.
    EXPECT_EQ(4096, ksim_read(node.file(), buf.data(), buf.size()));
}

// ---- the Gen2 cards

class Gen2SoundCard : public SoundCard {
protected:
    // Removes the card a test left plugged, including one left by a failed ASSERT, before the base
    // fixture is torn down. It also runs after tests that unplugged their last card themselves.
    void TearDown() override
    {
        gen2_.unplug();
        SoundCard::TearDown();
    }
    // The card's capture stream of an input, by the PCM's id.
    int device(const char* input)
    {
        // Device numbers depend on the model's list of inputs, so tests name the input and find
        // its number through the PCM id, made of the serial, a dot and the input's name. An
        // unknown input records a failure and returns -1.
        std::string id = gen2_.serial() + "." + input;
        for (int d = ksim_snd_pcm_next_device(0, -1); d >= 0; d = ksim_snd_pcm_next_device(0, d)) {
            ksim_snd_pcm_info pi{};
            if (ksim_snd_pcm_get_info(0, d, KSIM_SND_CAPTURE, &pi) == 0 && id == pi.id)
                return d;
        }
        ADD_FAILURE() << "no stream " << id;
        return -1;
    }
    Gen2AudioCard gen2_;
};

TEST_F(Gen2SoundCard, ABoardIsOneCardWithACaptureStreamPerAudioInput)
{
    const struct {
        uint16_t device;
        uint32_t caps;
        const char* model;
        std::vector<std::pair<std::string, std::string>> streams; // id, name
    } cases[] = {
        { 0x3D00, kHarrier2Analog, "Gen2",
          { { "analog", "Analog Audio" }, { "hdmi-audio", "HDMI Audio" }, { "sdi-audio", "SDI Audio" } } },
        { 0x3E00, 0, "LANNER",
          { { "analog-a", "Analog-A Audio" }, { "analog-b", "Analog-B Audio" }, { "hdmi-a-audio", "HDMI-A Audio" },
            { "hdmi-b-audio", "HDMI-B Audio" }, { "sdi-a-audio", "SDI-A Audio" }, { "sdi-b-audio", "SDI-B Audio" } } },
        { 0x6000, 0, "SAKER",
          { { "analog-a", "Analog-A Audio" }, { "analog-b", "Analog-B Audio" }, { "hdmi-a-audio", "HDMI-A Audio" },
            { "hdmi-b-audio", "HDMI-B Audio" }, { "sdi-audio", "SDI Audio" } } },
        { 0x3F00, 0, "KITE",
          { { "hdmi4k-a-audio", "HDMI4K-A Audio" }, { "hdmi4k-b-audio", "HDMI4K-B Audio" },
            { "hdmi-a-audio", "HDMI-A Audio" }, { "hdmi-b-audio", "HDMI-B Audio" },
            { "sdi4k-a-audio", "SDI4K-A Audio" }, { "sdi4k-b-audio", "SDI4K-B Audio" },
            { "analog-a", "Analog-A Audio" }, { "analog-b", "Analog-B Audio" } } },
    };
    // Each model is plugged, checked and unplugged in turn, so its card is number 0 every time.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.model);
        ASSERT_NE(nullptr, gen2_.plug(k.device, k.caps));
        ksim_snd_card_info ci{};
        ASSERT_EQ(0, ksim_snd_card_get_info(0, &ci));
        EXPECT_STREQ(k.model, ci.shortname);
        EXPECT_EQ(std::string(k.model) + " - " + gen2_.serial(), ci.longname);
        int d = -1;
        // The walk follows the table, so the order of the streams is checked along with their
        // names: a stream that moved to another device number fails even if all are present.
        for (const auto& st : k.streams) {
            d = ksim_snd_pcm_next_device(0, d);
            ASSERT_LE(0, d);
            ksim_snd_pcm_info pi{};
            ASSERT_EQ(0, ksim_snd_pcm_get_info(0, d, KSIM_SND_CAPTURE, &pi));
            EXPECT_EQ(gen2_.serial() + "." + st.first, pi.id);
            EXPECT_EQ(st.second, pi.name);
        }
        EXPECT_EQ(-1, ksim_snd_pcm_next_device(0, d));
        gen2_.unplug();
    }
}

// harrier2's analog fitting bits pick the TLV320's input list.
TEST_F(Gen2SoundCard, TheFittingBitsPickTheAnalogInputs)
{
    const struct {
        uint32_t caps;
        std::vector<std::string> items;
    } cases[] = {
        { 0x180000, { "Line", "Microphone", "Balanced" } },
        { 0x080000, { "Balanced" } },
        { 0x100000, { "Line", "Microphone" } },
    };
    // 0x180000 is the other two values combined, and its list is both of theirs, with "Balanced"
    // last.
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.caps);
        ASSERT_NE(nullptr, gen2_.plug(0x3D00, k.caps));
        // The map is a temporary, and a missing control yields 0 here, which the next line catches
        // before the number is used.
        unsigned source = controls(0, unsigned(device("analog")))["Input Source"];
        ASSERT_NE(0u, source);
        EXPECT_EQ(k.items.size(), info(0, source).items);
        for (unsigned i = 0; i < k.items.size(); i++)
            EXPECT_EQ(k.items[i], info(0, source, i).item_name);
        gen2_.unplug();
    }
}

TEST_F(Gen2SoundCard, ParametersAreRefinedToWhatTheInputGives)
{
    ASSERT_NE(nullptr, gen2_.plug(0x3E00));
    {
        Pcm analog = open(0, device("analog-a"));
        ksim_snd_hw_params p = space();
        expectTheTlv320sSpace(analog.get(), &p);
    }
    // HDMI-B has no source yet, so this open is the refusal case; the one after hdmiSource below
    // is the same input with something to capture.
    int rc = 0;
    Pcm none = open(0, device("hdmi-b-audio"), &rc);
    EXPECT_EQ(-EAGAIN, rc) << "no source: no format it can give";
    none.release();

    gen2_.hdmiSource("hdmi-b", 0); // 44.1 kHz
    Pcm hdmi = open(0, device("hdmi-b-audio"));
    ksim_snd_hw_params p = space();
    ASSERT_EQ(0, ksim_snd_pcm_hw_refine(hdmi.get(), &p));
    // A different rate from the 48 kHz of the earlier HDMI test, so a fixed 48000 would be caught.
    EXPECT_EQ(44100u, p.rate.min);
    EXPECT_EQ(44100u, p.rate.max) << "exactly the detected rate";
    EXPECT_EQ(kS16, p.formats);
}

// Periods of each kind of input, the digital ones from their receiver or
// block, arriving at the audio's own pace.
TEST_F(Gen2SoundCard, PeriodsAreDeliveredWhileCapturing)
{
    const struct {
        uint16_t device;
        const char* input;
        double tone, expected;
    } cases[] = {
        { 0x3E00, "analog-a", -70, -70 + 53.5 },
        { 0x3E00, "sdi-b-audio", -20, -20 },
        { 0x3F00, "hdmi4k-b-audio", -20, -20 },
        { 0x6000, "analog-a", -80, -80 + 67 },
    };
    ASSERT_EQ(0, ksim_param_set("merlin", "audio_check_interval", "0")); // see expectASecondOfTone
    // The analog rows expect the tone raised by the input's gain, -70 + 53.5 = -16.5 dBFS and -80
    // + 67 = -13 dBFS, which keeps the result below full scale. The digital rows expect the level
    // they were given.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.input);
        ASSERT_NE(nullptr, gen2_.plug(k.device));
        // HDMI and SDI sources are set for every row, whether or not its input uses them. The HDMI
        // one goes to the 4K receiver on 0x3F00 and to hdmi-a on the others.
        gen2_.hdmiSource(k.device == 0x3F00 ? "hdmi4k-b" : "hdmi-a");
        gen2_.sdiSource();
        gen2audio_set_tone(gen2_.audio(), k.input, 440, k.tone);
        Pcm s = open(0, device(k.input));
        ASSERT_EQ(0, setup(s.get()));
        expectASecondOfTone(s.get(), k.expected);
        // Closed before the unplug, so a round ends as an ordinary close and not as a removal with
        // a stream open.
        s.reset();
        gen2_.unplug();
    }
}

// The boards' own controls: lanner's pads on the port expander, saker's
// phantom power on the preamplifier, the input mix and microphone bias of
// saker's and kite's mixing ADCs.
TEST_F(Gen2SoundCard, TheBoardsControlsReachTheirChips)
{
    ASSERT_NE(nullptr, gen2_.plug(0x3E00));
    gen2audio* a = gen2_.audio();
    // The two low bits, 0x01 for analog-a and 0x02 for analog-b in the loop below, are clear in
    // 0xFC: a clear bit here makes the line an output.
    EXPECT_EQ(0xFC, gen2audio_pad(a, 3)) << "the pad lines are outputs";
    EXPECT_EQ(0x00, gen2audio_pad(a, 2));
    for (const char* input : { "analog-a", "analog-b" }) {
        SCOPED_TRACE(input);
        // Character 7 is the letter after "analog-", so analog-a tests bit 0x01 and analog-b bit
        // 0x02.
        uint8_t bit = input[7] == 'a' ? 0x01 : 0x02;
        auto c = controls(0, unsigned(device(input)));
        ASSERT_TRUE(c.count("Pad Capture Switch"));
        EXPECT_TRUE(c.count("DCFilter Capture Switch")) << "the ADC's behind the board's";
        unsigned pad = c["Pad Capture Switch"];
        EXPECT_EQ(KSIM_SND_CTL_BOOLEAN, info(0, pad).type);
        EXPECT_EQ(1, value(0, pad).value.integer[0]) << "the port's power-on state";
        EXPECT_EQ(0, write(0, pad, { 0 }));
        // Only the input's own bit is looked at, since the other pad shares the same port
        // register.
        EXPECT_EQ(0, gen2audio_pad(a, 1) & bit);
        EXPECT_EQ(0, value(0, pad).value.integer[0]);
        EXPECT_EQ(0, write(0, pad, { 1 }));
        EXPECT_EQ(bit, gen2audio_pad(a, 1) & bit);
        EXPECT_EQ(0, write(0, pad, { 1 })) << "already on is no failure";
        EXPECT_EQ(bit, gen2audio_pad(a, 1) & bit);
    }

    // without the expander both analog codecs are there, without pads
    gen2_.unplug();
    // The callback takes the expander off the card model. The loop then shows that only the pad
    // control is lost with it, and the codec's own controls remain.
    ASSERT_NE(nullptr, gen2_.plug(0x3E00, 0, 0, [](gen2card* c) { gen2audio_pad_fitted(gen2card_audio(c), 0); }));
    for (const char* input : { "analog-a", "analog-b" }) {
        auto c = controls(0, unsigned(device(input)));
        EXPECT_TRUE(c.count("DCFilter Capture Switch")) << input << ": the codec is there";
        EXPECT_FALSE(c.count("Pad Capture Switch")) << input;
    }
    gen2_.unplug();

    ASSERT_NE(nullptr, gen2_.plug(0x6000));
    // Fetched again, because the pointer taken at the top belonged to the card that has been
    // unplugged since.
    a = gen2_.audio();
    auto pre = controls(0, unsigned(device("analog-a")));
    ASSERT_TRUE(pre.count("Phantom Power Capture Switch"));
    // 51 + 20 is 71 dB, and 71 / 3 is 23.67, which rounds up to 24 steps.
    EXPECT_EQ(24, info(0, pre["Capture Volume"]).max) << "51 dB raised by 20 and rounded up to 3 dB steps";
    EXPECT_EQ(0, value(0, pre["Phantom Power Capture Switch"]).value.integer[0]);
    EXPECT_EQ(0, write(0, pre["Phantom Power Capture Switch"], { 1 }));
    EXPECT_EQ(1, that5263_model_output(gen2audio_preamp(a), 0));
    // Output 1 has to stay off: the switch on analog-a may power its own output and no other.
    EXPECT_EQ(0, that5263_model_output(gen2audio_preamp(a), 1));
    EXPECT_EQ(1, value(0, pre["Phantom Power Capture Switch"]).value.integer[0]);
    EXPECT_EQ(0, write(0, pre["Phantom Power Capture Switch"], { 0 }));
    EXPECT_EQ(0, that5263_model_output(gen2audio_preamp(a), 0));

    auto mix = controls(0, unsigned(device("analog-b")));
    ASSERT_TRUE(mix.count("Input Mix Capture Enum") && mix.count("Mic BIAS Capture Switch"));
    unsigned e = mix["Input Mix Capture Enum"];
    EXPECT_EQ(KSIM_SND_CTL_ENUMERATED, info(0, e).type) << "item names follow once the kind is known";
    EXPECT_STREQ("Mic", info(0, e, 2).item_name);
    // Asking for the name of an item past the end is answered with the last one, unlike writing
    // such a value, which kite's control refuses further down.
    EXPECT_STREQ("Mic", info(0, e, 7).item_name) << "an index above 2 is the last item";
    EXPECT_EQ(0u, value(0, e).value.enumerated[0]) << "both inputs mixed";
    EXPECT_EQ(0, write(0, e, { 2 }, true));
    EXPECT_EQ(2u, value(0, e).value.enumerated[0]);
    tlv320_model* b = gen2audio_tlv320(a, "analog-b");
    EXPECT_EQ(1, value(0, mix["Mic BIAS Capture Switch"]).value.integer[0]) << "the bias is on from the start";
    // Switched off first because the bias starts out on: writing 1 straight away would not show
    // that the register follows the control.
    EXPECT_EQ(0, write(0, mix["Mic BIAS Capture Switch"], { 0 }));
    EXPECT_EQ(0x00, tlv320_model_reg(b, 0, 25));
    EXPECT_EQ(0, write(0, mix["Mic BIAS Capture Switch"], { 1 }));
    EXPECT_EQ(0x80, tlv320_model_reg(b, 0, 25));
    gen2_.unplug();

    ASSERT_NE(nullptr, gen2_.plug(0x3F00));
    auto kite = controls(0, unsigned(device("analog-b")));
    ASSERT_TRUE(kite.count("Input Mix Capture Enum"));
    EXPECT_FALSE(kite.count("Mic BIAS Capture Switch"));
    // The same control name as on saker, but with this board's own item names, so names must come
    // from the board and not from the control.
    e = kite["Input Mix Capture Enum"];
    EXPECT_EQ(KSIM_SND_CTL_ENUMERATED, info(0, e).type);
    EXPECT_STREQ("XLR+RCA", info(0, e, 0).item_name);
    EXPECT_STREQ("RCA", info(0, e, 2).item_name);
    EXPECT_EQ(-EINVAL, write(0, e, { 3 }, true));
    // No write has been accepted on this board, the only one having been refused, so the two
    // registers show the state the codec was given at the start.
    b = gen2audio_tlv320(gen2_.audio(), "analog-b");
    EXPECT_EQ(0xFF, tlv320_model_reg(b, 0, 17)) << "both inputs off: the MIC3 pins";
    EXPECT_EQ(0x78, tlv320_model_reg(b, 0, 19) & 0x78) << "and the line pins";
    // On this board only analog-b mixes its inputs, so the control must be missing from its
    // neighbour.
    EXPECT_FALSE(controls(0, unsigned(device("analog-a"))).count("Input Mix Capture Enum"));
}

// The thread waits for the ring's next page (its interrupt armed) when the
// stream is dropped and its buffer freed, and again when it is closed.
TEST_F(Gen2SoundCard, StoppingAndClosingWhileACaptureIsUnderWay)
{
    ASSERT_NE(nullptr, gen2_.plug(0x3E00));
    gen2fpga* fpga = gen2card_fpga(gen2_.get());
    const uint32_t irq = 0x008000; // analog-a's
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Pcm s = open(0, device("analog-a"));
        ASSERT_EQ(0, setup(s.get()));
        read(s.get(), 1024);
        // The interrupt is enabled while the thread waits for a page, so seeing the bit set means
        // that the drop below lands in the middle of a capture.
        ASSERT_TRUE(waitFor([&] { return gen2fpga_irq_enable(fpga) & irq; })) << "the thread waits for a page";
        ASSERT_EQ(0, ksim_snd_pcm_drop(s.get()));
        ASSERT_EQ(0, ksim_snd_pcm_prepare(s.get()));
        // Reading again after the drop and prepare shows that the stream recovered, and puts the
        // thread back into a capture for the close to interrupt.
        read(s.get(), 1024);
        ASSERT_TRUE(waitFor([&] { return gen2fpga_irq_enable(fpga) & irq; }));
        // Closes at once, so the codec's power can be checked after the stream has gone and before
        // the next round opens a new one.
        s.reset();
        EXPECT_FALSE(tlv320_model_adc_powered(gen2audio_tlv320(gen2_.audio(), "analog-a"), 0))
            << "the codec stopped with the stream";
    }
}

} // namespace
