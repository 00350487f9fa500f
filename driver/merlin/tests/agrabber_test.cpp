// The audio grabber through its nodes on the test card: the card's tone
// captured on every kind of input, formats an input cannot give, volume
// and mute in the samples and in the chips' registers, the capture owner
// (also after its task ended), the format check, an input that goes quiet,
// the selection of a board's shared audio path and the clean-up at close.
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
#include <merlin/agrabber.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace {

const KestrelAudioFormat kStereo48k{ 2, 48000, 3 };
const double kSilent = -90;

class AudioNodes : public MerlinTest {
protected:
    void SetUp() override
    {
        MerlinTest::SetUp();
        load("loglevel=3");
        ksim_clock_set_rate(20);
        // The CPU sees what the card wrote only after a sync.
        ksim_dma_set_bounce(1);
    }
    void TearDown() override
    {
        ksim_dma_set_bounce(0);
        ksim_clock_set_rate(1);
        MerlinTest::TearDown();
    }
    // A card with its audio nodes found in sysfs.
    testcard* plugAudio(uint16_t device)
    {
        testcard* c = plug(device);
        EXPECT_EQ(0, ksim_pci_probe_result(fn(c)));
        char serial[32];
        mt_board_serial(boardOf(c), serial, sizeof serial);
        nodes_ = audioNodesOf(serial);
        return c;
    }
    // The card of a model, plugged anew when the model changes, with a
    // source on its digital input.
    testcard* cardFor(uint16_t device)
    {
        if (device != plugged_) {
            unplugAll();
            card_ = plugAudio(device);
            plugged_ = device;
            giveSource(card_, device, 1);
        }
        return card_;
    }
    // A source on the model's digital input: HDMI or SDI audio at 48 kHz.
    static void giveSource(testcard* c, uint16_t device, unsigned input)
    {
        if (testcard_audio_kind(device, input) == TC_AUDIO_HDMI) {
            adv761x_audio a{ 1, 0, 1, 2 };
            adv761x_model_set_audio(testcard_hdmi(c), &a);
        } else if (testcard_audio_kind(device, input) == TC_AUDIO_SDI) {
            fpga_audio_set_sdi(testcard_fpga_audio(c), 1, 0);
        }
    }
    static long property(Node& n, uint32_t id, int32_t v0, int32_t v1, bool set, CapkitProperty* out = nullptr)
    {
        return audioProperty(n.file(), id, v0, v1, set, out);
    }
    // The input's mode detected, as an application asks before it starts.
    static void detect(Node& n) { EXPECT_EQ(0, property(n, AGRABBER_KEY_MODE, 0, 0, false)); }
    static std::vector<uint8_t> readBytes(Node& n, size_t bytes, long* error = nullptr)
    {
        long e = 0;
        auto data = readAudio(n.file(), bytes, &e);
        if (e && error)
            *error = e;
        else if (e)
            ADD_FAILURE() << "read: " << e;
        return data;
    }
    // An input's page ring on the card.
    struct Ring {
        audioring_block* block;
        unsigned index;
    };
    // Reads past every page the card has written since the start: those
    // came while the driver was still programming the codec (or before a
    // change it made while capturing), and with the clock at 20 times real
    // time their number grows with every moment a loaded host keeps the
    // driver off the CPU. After an earlier read this skips more than that,
    // which does no harm.
    static void skipWritten(Node& n, const Ring& r)
    {
        ksim_events_settle();
        readBytes(n, size_t(audioring_pages_written(r.block, r.index)) * AR_PAGE);
    }
    // The tone in a quarter second of 16-bit stereo at 48 kHz, from the
    // first page the card writes after now.
    static std::vector<ChannelTone> capture(Node& n, const Ring& r)
    {
        skipWritten(n, r);
        return measureTone(readBytes(n, 12000 * 4), 2, 2, 48000);
    }
    static Ring ringOf(testcard* c, unsigned input) { return { testcard_audio(c), input }; }

    // A TLV320 input and an HDMI one with a 48 kHz source start only in
    // the formats they give.
    static void expectOnlyTheirFormats(Node& analog, Node& hdmi)
    {
        detect(hdmi);
        const struct {
            Node* node;
            KestrelAudioFormat format;
            long rc;
        } cases[] = {
            { &analog, { 2, 96000, 3 }, -22 }, { &analog, { 1, 48000, 3 }, -22 }, { &analog, { 2, 48000, 11 }, -22 },
            { &analog, { 0, 48000, 3 }, -22 }, { &analog, { 2, 0, 3 }, -22 },     { &analog, { 2, 48000, 0 }, -22 },
            { &hdmi, { 2, 44100, 3 }, -22 },   { &hdmi, { 2, 48000, 7 }, -22 },   { &analog, { 2, 44100, 3 }, 0 },
            { &hdmi, { 2, 48000, 3 }, 0 },     { &hdmi, { 2, 48000, 11 }, 0 },
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(testing::Message() << k.format.channels << "/" << k.format.rate << "/" << k.format.format);
            EXPECT_EQ(k.rc, k.node->ioctl(KESTREL_IOC_AUDIO_START, &k.format));
            k.node->ioctl(KESTREL_IOC_AUDIO_STOP, nullptr);
        }
    }
    // Every channel's volume set before the start, the level captured at
    // it; rangeZero: the codec stores any volume as 0.
    static void captureAtVolume(Node& a, const Ring& r, int volume, bool rangeZero, double expected)
    {
        detect(a);
        EXPECT_LE(0, property(a, AGRABBER_KEY_VOLUME, -1, volume, true));
        CapkitProperty got{};
        EXPECT_EQ(0, property(a, AGRABBER_KEY_VOLUME, 1, 0, false, &got));
        if (rangeZero) {
            EXPECT_EQ(0, got.value.words[1]) << "stored as the range's only value";
        }
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        for (auto& ch : capture(a, r))
            EXPECT_NEAR(expected, ch.levelDbfs, 0.5);
    }

    std::vector<std::string> nodes_;
    testcard* card_ = nullptr;
    uint16_t plugged_ = 0;
};

TEST_F(AudioNodes, StartAndReadOnOneThreadGiveTheTone)
{
    testcard* c = plugAudio(0x3A00);
    ASSERT_EQ(1u, nodes_.size());
    testcard_set_tone(c, 0, 1500, -26);
    Node a(nodes_[0].c_str());
    ASSERT_EQ(0, a.openResult());
    ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    for (auto& ch : capture(a, ringOf(c, 0))) {
        EXPECT_NEAR(1500, ch.freqHz, 15);
        EXPECT_NEAR(-26 + 14, ch.levelDbfs, 0.5) << "at the default volume, 6 dB below the 20 dB maximum";
    }
    EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr));
}

// Each kind at its default volume: the maximum less 6 dB on the grid.
TEST_F(AudioNodes, EveryKindOfInputCapturesItsTone)
{
    const struct {
        uint16_t device;
        unsigned input;
        const char* what;
        double tone, expected;
    } cases[] = {
        { 0x3B00, 1, "HDMI", -20, -20 },
        { 0x6000, 1, "SDI", -20, -20 },
        { 0x6000, 0, "THAT5263: 51 dB, 15 dB and its 1 dB offset on the TLV320", -80, -80 + 67 },
        { 0x3E00, 0, "mixing TLV320: 53.5 dB on two pins", -80, -80 + 53.5 + 6.02 },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        testcard* c = plugAudio(k.device);
        ASSERT_GT(nodes_.size(), k.input);
        giveSource(c, k.device, k.input);
        testcard_set_tone(c, k.input, 700, k.tone);
        Node a(nodes_[k.input].c_str());
        detect(a);
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        for (auto& ch : capture(a, ringOf(c, k.input))) {
            EXPECT_NEAR(700, ch.freqHz, 7);
            EXPECT_NEAR(k.expected, ch.levelDbfs, 0.5);
        }
        a.close();
        unplugAll();
    }
}

TEST_F(AudioNodes, FormatsTheInputCannotGiveAreRefused)
{
    testcard* c = plugAudio(0x3B00);
    giveSource(c, 0x3B00, 1);
    Node analog(nodes_[0].c_str()), hdmi(nodes_[1].c_str());
    expectOnlyTheirFormats(analog, hdmi);

    KestrelAudioFormats list{};
    ASSERT_EQ(0, analog.ioctl(KESTREL_IOC_AUDIO_FORMATS, &list));
    ASSERT_EQ(5u, list.count);
    const uint32_t rates[] = { 8000, 11025, 22050, 44100, 48000 };
    for (unsigned i = 0; i < 5; i++) {
        EXPECT_EQ(2u, list.formats[i].channels);
        EXPECT_EQ(rates[i], list.formats[i].rate);
        EXPECT_EQ(3u, list.formats[i].format);
    }
    ASSERT_EQ(0, hdmi.ioctl(KESTREL_IOC_AUDIO_FORMATS, &list));
    ASSERT_EQ(2u, list.count) << "the source's rate in the FPGA's two sample sizes";
    EXPECT_EQ(48000u, list.formats[0].rate);
    EXPECT_EQ(3u, list.formats[0].format);
    EXPECT_EQ(11u, list.formats[1].format);

    // 32-bit samples come as such.
    const KestrelAudioFormat s32{ 2, 48000, 11 };
    ASSERT_EQ(0, hdmi.ioctl(KESTREL_IOC_AUDIO_START, &s32));
    skipWritten(hdmi, ringOf(c, 1));
    for (auto& ch : measureTone(readBytes(hdmi, 12000 * 8), 2, 4, 48000)) {
        EXPECT_NEAR(1000, ch.freqHz, 10);
        EXPECT_NEAR(-20, ch.levelDbfs, 0.5);
    }
}

// Volumes on the analog inputs reach the chips' gain registers and the
// samples; the digital inputs' range is 0, so any volume is 0.
TEST_F(AudioNodes, VolumeChangesTheSamplesOnAnalogInputsOnly)
{
    const struct {
        uint16_t device;
        unsigned input;
        int volume;
        double tone, expected;
        int pga, preampCode; // expected register fields, -1 not checked
    } cases[] = {
        { 0x3A00, 0, 0, -30, -30, 0, -1 },
        { 0x3A00, 0, 10000, -30, -20, 20, -1 },
        { 0x3A00, 0, 20000, -30, -10, 40, -1 },
        { 0x3A00, 0, 7, -30, -29.5, 1, -1 },          // onto the 500 grid, upwards
        { 0x6000, 0, 0, -80, -79, 2, 0 },             // the TLV320's 1 dB offset
        { 0x6000, 0, 30000, -80, -49, 2, 10 },
        { 0x6000, 0, 60000, -80, -19, 20, 17 },       // 51 dB on the preamplifier, 9 dB plus 1 on the ADC
        { 0x3B00, 1, 20000, -20, -20, -1, -1 },
        { 0x6000, 1, 20000, -20, -20, -1, -1 },
    };
    testcard* c = nullptr;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.device << std::dec << " input " << k.input << " volume "
                                        << k.volume);
        c = cardFor(k.device);
        testcard_set_tone(c, k.input, 1000, k.tone);
        Node a(nodes_[k.input].c_str());
        captureAtVolume(a, ringOf(c, k.input), k.volume, k.pga < 0, k.expected);
        for (int ch = 0; ch < 2; ch++) {
            if (k.pga >= 0) {
                EXPECT_EQ(k.pga, tlv320_model_reg(testcard_tlv320(c, k.input), 0, 15 + ch) & 0x7F) << ch;
            }
            if (k.preampCode >= 0) {
                EXPECT_EQ(k.preampCode, that5263_model_gain(testcard_preamp(c), ch)) << ch;
            }
        }
    }

    // A change while capturing goes to the chip at once.
    c = cardFor(0x3A00);
    Node a(nodes_[0].c_str());
    ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    EXPECT_EQ(1, property(a, AGRABBER_KEY_VOLUME, 1, 2500, true)) << "one channel changed";
    EXPECT_EQ(5, tlv320_model_reg(testcard_tlv320(c, 0), 0, 16) & 0x7F);
    EXPECT_EQ(28, tlv320_model_reg(testcard_tlv320(c, 0), 0, 15) & 0x7F) << "the other kept its 14 dB";
    EXPECT_EQ(0, property(a, AGRABBER_KEY_VOLUME, 1, 2500, true)) << "unchanged";
    EXPECT_EQ(-22, property(a, AGRABBER_KEY_VOLUME, 2, 0, true));

    CapkitProperty range{};
    EXPECT_EQ(0, property(a, AGRABBER_KEY_VOLUME_RANGE, 0, 0, false, &range));
    EXPECT_EQ(0, range.value.words[0]);
    EXPECT_EQ(20000, range.value.words[1]);
    EXPECT_EQ(500, range.value.words[2]);
}

// A muted analog channel is silent on its own; a digital input's mute is
// the FPGA path's, which silences both.
TEST_F(AudioNodes, MuteSilencesEveryKindOfInput)
{
    const struct {
        uint16_t device;
        unsigned input;
        double tone;
        bool both;
    } cases[] = {
        { 0x3B00, 0, -40, false },
        { 0x3B00, 1, -20, true },
        { 0x6000, 0, -90, false },
        { 0x6000, 1, -20, true },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.device << std::dec << " input " << k.input);
        testcard* c = cardFor(k.device);
        testcard_set_tone(c, k.input, 1000, k.tone);
        Node a(nodes_[k.input].c_str());
        detect(a);
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        EXPECT_EQ(1, property(a, AGRABBER_KEY_MUTE, 0, 1, true));
        CapkitProperty got{};
        EXPECT_EQ(0, property(a, AGRABBER_KEY_MUTE, 0, 0, false, &got));
        EXPECT_EQ(1, got.value.words[1]);
        auto t = capture(a, ringOf(c, k.input));
        EXPECT_GT(kSilent, t[0].levelDbfs);
        if (k.both)
            EXPECT_GT(kSilent, t[1].levelDbfs);
        else
            EXPECT_LT(kSilent, t[1].levelDbfs) << "the other channel plays";
        switch (testcard_audio_kind(k.device, k.input)) {
        case TC_AUDIO_HDMI:
            EXPECT_TRUE(adv761x_model_audio_muted(testcard_hdmi(c))) << "in its own format the receiver mutes";
            break;
        case TC_AUDIO_SDI:
            EXPECT_TRUE(fpga_audio_muted(testcard_fpga_audio(c)));
            break;
        default:
            EXPECT_TRUE(tlv320_model_reg(testcard_tlv320(c, 0), 0, 15) & 0x80) << "the left PGA's mute";
        }

        EXPECT_EQ(1, property(a, AGRABBER_KEY_MUTE, -1, 0, true));
        t = capture(a, ringOf(c, k.input));
        EXPECT_LT(kSilent, t[0].levelDbfs) << "unmuted";
        EXPECT_LT(kSilent, t[1].levelDbfs);
    }
}

TEST_F(AudioNodes, OnlyTheTaskThatStartedOwnsTheCapture)
{
    plugAudio(0x3A00);
    Node a(nodes_[0].c_str());
    uint8_t buf[64];
    EXPECT_EQ(-1, ksim_read(a.file(), buf, sizeof buf)) << "before any start";
    EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr)) << "no capture to stop";
    EXPECT_EQ(-1, a.ioctl(KESTREL_IOC_AUDIO_RESET, nullptr));
    ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    EXPECT_EQ(-1, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k)) << "a second start";
    std::thread([&] {
        uint8_t b[64];
        EXPECT_EQ(-1, ksim_read(a.file(), b, sizeof b));
        EXPECT_EQ(-1, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr));
        EXPECT_EQ(-1, a.ioctl(KESTREL_IOC_AUDIO_RESET, nullptr));
    }).join();
    EXPECT_EQ(long(sizeof buf), ksim_read(a.file(), buf, sizeof buf));
    EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_RESET, nullptr));
    EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr));
    EXPECT_EQ(-1, ksim_read(a.file(), buf, sizeof buf)) << "stopped";
}

// The owner's task outlives its thread while it owns the capture, so no
// later thread is given it: they pass neither read nor stop.
TEST_F(AudioNodes, AnOwnerThatEndedIsNotMatchedByALaterTask)
{
    plugAudio(0x3A00);
    Node a(nodes_[0].c_str());
    const void* owner = nullptr;
    int ownerId = 0;
    std::thread([&] {
        owner = mt_current_task();
        ownerId = ksim_task_id();
        EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    }).join();
    EXPECT_EQ(0, ksim_task_signal(ownerId)) << "the owner's task is held";
    for (int i = 0; i < 10; i++) {
        std::thread([&] {
            EXPECT_NE(owner, mt_current_task());
            uint8_t b[64];
            EXPECT_EQ(-1, ksim_read(a.file(), b, sizeof b));
            EXPECT_EQ(-1, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr));
        }).join();
    }
    a.close();
    EXPECT_EQ(-ESRCH, ksim_task_signal(ownerId)) << "and let go with the capture";
    Node again(nodes_[0].c_str());
    EXPECT_EQ(0, again.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
}

TEST_F(AudioNodes, ASourceThatChangesRateFailsTheNextFormatCheck)
{
    testcard* c = plugAudio(0x3B00);
    giveSource(c, 0x3B00, 1);
    Node hdmi(nodes_[1].c_str());
    detect(hdmi);
    ASSERT_EQ(0, hdmi.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    readBytes(hdmi, 4 * AR_PAGE);
    adv761x_audio a{ 1, 0, 1, 0 }; // 44.1 kHz
    adv761x_model_set_audio(testcard_hdmi(c), &a);
    long error = 0;
    int64_t until = ksim_clock_ns() + 5000000000ll;
    while (!error && ksim_clock_ns() < until)
        readBytes(hdmi, AR_PAGE, &error);
    EXPECT_EQ(-124, error) << "-EMEDIUMTYPE within two check intervals";
}

TEST_F(AudioNodes, AnInputThatGivesNothingEndsTheReadWithTheWaitsError)
{
    testcard* c = plugAudio(0x3A00);
    Node a(nodes_[0].c_str());
    audioring_stall(testcard_audio(c), 0, 1);
    ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
    uint8_t buf[64];
    int64_t before = ksim_clock_ns();
    EXPECT_EQ(-110, ksim_read(a.file(), buf, sizeof buf));
    EXPECT_GE(ksim_clock_ns() - before, 500000000) << "after one wait of 500 ms";
    audioring_stall(testcard_audio(c), 0, 0);
    EXPECT_EQ(long(sizeof buf), ksim_read(a.file(), buf, sizeof buf)) << "and captures again once it gives";
}

TEST_F(AudioNodes, TheSharedAudioPathIsSwitchedOnlyWhenAnotherInputWasUsed)
{
    testcard* c = plugAudio(0x3B00);
    Node in0(nodes_[0].c_str()), in1(nodes_[1].c_str());
    detect(in0);
    long base = testcard_fpga_writes(c, TC_FPGA_AUDIO_INPUT);
    const struct {
        Node* node;
        long writes;
        uint8_t route;
    } steps[] = { { &in0, 0, 0 }, { &in1, 1, 1 }, { &in1, 1, 1 }, { &in0, 2, 0 } };
    for (const auto& s : steps) {
        detect(*s.node);
        EXPECT_EQ(base + s.writes, testcard_fpga_writes(c, TC_FPGA_AUDIO_INPUT));
        EXPECT_EQ(s.route, testcard_fpga_reg(c, TC_FPGA_AUDIO_INPUT));
    }
}

TEST_F(AudioNodes, TheLastCloseStopsTheCapture)
{
    testcard* c = plugAudio(0x3A00);
    {
        Node a(nodes_[0].c_str()), other(nodes_[0].c_str());
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        readBytes(a, AR_PAGE);
        other.close();
        EXPECT_TRUE(audioring_running(testcard_audio(c), 0)) << "another handle is still open";
    }
    EXPECT_FALSE(audioring_running(testcard_audio(c), 0));
    EXPECT_FALSE(tlv320_model_adc_powered(testcard_tlv320(c, 0), 0)) << "the codec stopped";
}

// ---- the Gen2 cards: each model's audio inputs over its card model

class Gen2AudioNodes : public AudioNodes {
protected:
    void TearDown() override
    {
        gen2_.unplug();
        AudioNodes::TearDown();
    }
    gen2card* plugGen2(uint16_t device, uint32_t caps = 0, uint32_t version = 0)
    {
        gen2card* c = gen2_.plug(device, caps, version);
        EXPECT_NE(nullptr, c);
        nodes_ = c ? audioNodesOf(gen2_.serial()) : std::vector<std::string>{};
        return c;
    }
    gen2audio* audio() { return gen2_.audio(); }
    // The node of an input, by its id attribute's last part.
    std::string node(const char* input)
    {
        for (const auto& n : nodes_) {
            char id[256] = "";
            ksim_sysfs_read(("class/merlin/" + n + "/id").c_str(), id, sizeof id);
            const char* dot = std::strchr(id, '.');
            std::string name = dot ? dot + 1 : "";
            while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
                name.pop_back();
            if (name == input)
                return n;
        }
        ADD_FAILURE() << "no node for " << input;
        return "";
    }
    // A card of the model, plugged anew when the model changes, with a
    // source on "hdmi-a" and on the SDI block.
    void withSources(uint16_t device)
    {
        if (device == gen2Plugged_)
            return;
        plugGen2(device);
        hdmiSource("hdmi-a");
        sdiSource();
        gen2Plugged_ = device;
    }
    void hdmiSource(const char* videoInput) { gen2_.hdmiSource(videoInput); }
    void sdiSource() { gen2_.sdiSource(); }
    adv761x_model* receiver(const char* videoInput) { return gen2card_receiver(gen2_.get(), videoInput); }
    Ring ringOf(const char* input) { return { gen2audio_rings(audio()), unsigned(gen2audio_ring(audio(), input)) }; }

    Gen2AudioCard gen2_;
    uint16_t gen2Plugged_ = 0;
};

// The first node of each model, at its default volume (the maximum less
// 6 dB on the grid): the analog inputs take a quiet source.
TEST_F(Gen2AudioNodes, TheFirstAudioNodeOfEachModelGivesTheTone)
{
    const struct {
        uint16_t device;
        uint32_t caps;
        const char *input, *receiver;
        double tone, expected;
    } cases[] = {
        { 0x3E00, 0, "analog-a", nullptr, -70, -70 + 53.5 },              // the full map's 65.5 dB less 12
        { 0x6000, 0, "analog-a", nullptr, -80, -80 + 67 },                // 51 dB, 15 and 1 on the TLV320
        { 0x3F00, 0, "hdmi4k-a-audio", "hdmi4k-a", -20, -20 },            // range 0
        { 0x3D00, kHarrier2Analog, "analog", nullptr, -40, -40 + 14 },    // the basic map's 14 dB
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.input);
        plugGen2(k.device, k.caps);
        ASSERT_FALSE(nodes_.empty());
        ASSERT_EQ(node(k.input), nodes_[0]) << "the first audio node";
        if (k.receiver)
            hdmiSource(k.receiver);
        ASSERT_EQ(0, gen2audio_set_tone(audio(), k.input, 1500, k.tone));
        Node a(nodes_[0].c_str());
        if (k.receiver)
            detect(a); // the source came after the card's set-up
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        for (auto& ch : capture(a, ringOf(k.input))) {
            EXPECT_NEAR(1500, ch.freqHz, 15);
            EXPECT_NEAR(k.expected, ch.levelDbfs, 0.5);
        }
        EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr));
    }
}

TEST_F(Gen2AudioNodes, EachModelHasItsAudioInputsInOrder)
{
    const struct {
        uint16_t device;
        uint32_t caps;
        std::vector<std::string> inputs;
    } cases[] = {
        { 0x3D00, kHarrier2Analog, { "analog", "hdmi-audio", "sdi-audio" } },
        { 0x3D00, 0, { "hdmi-audio", "sdi-audio" } }, // no analog fitting: no codec
        { 0x3E00, 0, { "analog-a", "analog-b", "hdmi-a-audio", "hdmi-b-audio", "sdi-a-audio", "sdi-b-audio" } },
        { 0x6000, 0, { "analog-a", "analog-b", "hdmi-a-audio", "hdmi-b-audio", "sdi-audio" } },
        { 0x3F00, 0,
          { "hdmi4k-a-audio", "hdmi4k-b-audio", "hdmi-a-audio", "hdmi-b-audio", "sdi4k-a-audio", "sdi4k-b-audio",
            "analog-a", "analog-b" } },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.device << " caps " << k.caps);
        plugGen2(k.device, k.caps);
        ASSERT_EQ(k.inputs.size(), nodes_.size());
        for (size_t i = 0; i < k.inputs.size(); i++)
            EXPECT_EQ(nodes_[i], node(k.inputs[i].c_str()));
    }
}

TEST_F(Gen2AudioNodes, FormatsTheInputCannotGiveAreRefused)
{
    plugGen2(0x3E00);
    hdmiSource("hdmi-a");
    Node analog(node("analog-a").c_str()), hdmi(node("hdmi-a-audio").c_str());
    expectOnlyTheirFormats(analog, hdmi);
}

// Volumes reach the TLV320's gain registers and the THAT5263's gain code,
// and the samples; an HDMI or SDI input's range is 0.
TEST_F(Gen2AudioNodes, VolumeChangesTheSamplesOnAnalogInputsOnly)
{
    const struct {
        uint16_t device;
        const char* input;
        int volume;
        double tone, expected;
        int pga, preampCode; // expected register fields, -1 not checked
    } cases[] = {
        { 0x3E00, "analog-a", 12000, -40, -40, 0, -1 },       // 0 dB: the PGA at 0, no attenuation
        { 0x3E00, "analog-a", 40000, -40, -12, 56, -1 },      // 28 dB on the PGA
        { 0x3E00, "analog-a", 6000, -40, -46, 0, -1 },        // 6 dB down on the line attenuator
        { 0x6000, "analog-a", 0, -80, -79, 2, 0 },            // the TLV320's 1 dB offset
        { 0x6000, "analog-a", 30000, -80, -49, 2, 10 },
        { 0x6000, "analog-a", 60000, -80, -19, 20, 17 },      // 51 dB on the preamplifier, 9 and 1 on the ADC
        { 0x3E00, "hdmi-a-audio", 20000, -20, -20, -1, -1 },
        { 0x3E00, "sdi-a-audio", 20000, -20, -20, -1, -1 },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.device << std::dec << " " << k.input << " volume "
                                        << k.volume);
        withSources(k.device);
        gen2audio_set_tone(audio(), k.input, 1000, k.tone);
        Node a(node(k.input).c_str());
        captureAtVolume(a, ringOf(k.input), k.volume, k.pga < 0, k.expected);
        for (int ch = 0; ch < 2; ch++) {
            if (k.pga >= 0) {
                EXPECT_EQ(k.pga, tlv320_model_reg(gen2audio_tlv320(audio(), k.input), 0, 15 + ch) & 0x7F) << ch;
            }
            if (k.preampCode >= 0) {
                EXPECT_EQ(k.preampCode, that5263_model_gain(gen2audio_preamp(audio()), ch)) << ch;
            }
        }
    }
}

// A muted analog channel is silent on its own; an HDMI or SDI input's mute
// is the FPGA path's (or, in its own format, the receiver's): both go. The
// mute reaches the chip while capturing; the capture starts again after
// it, so that no page the ring held from before is measured (a ring holds
// 5 s of audio however slowly the test runs).
TEST_F(Gen2AudioNodes, MuteSilencesEveryKindOfInput)
{
    const struct {
        uint16_t device;
        const char* input;
        double tone;
        bool both;
    } cases[] = {
        { 0x3E00, "analog-a", -70, false },
        { 0x3E00, "hdmi-a-audio", -20, true },
        { 0x3E00, "sdi-a-audio", -20, true },
        { 0x6000, "analog-a", -90, false },
        { 0x6000, "analog-b", -40, false },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.device << std::dec << " " << k.input);
        withSources(k.device);
        gen2audio_set_tone(audio(), k.input, 1000, k.tone);
        Node a(node(k.input).c_str());
        detect(a);
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        auto restart = [&] {
            EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_STOP, nullptr));
            EXPECT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        };
        EXPECT_EQ(1, property(a, AGRABBER_KEY_MUTE, 0, 1, true));
        if (!std::strcmp(k.input, "hdmi-a-audio")) {
            EXPECT_TRUE(adv761x_model_audio_muted(receiver("hdmi-a")));
        } else if (!std::strcmp(k.input, "sdi-a-audio")) {
            EXPECT_TRUE(fpga_audio_muted(gen2audio_fpga_audio(audio())));
        } else {
            EXPECT_TRUE(tlv320_model_reg(gen2audio_tlv320(audio(), k.input), 0, 15) & 0x80);
        }
        restart();
        auto t = capture(a, ringOf(k.input));
        EXPECT_GT(kSilent, t[0].levelDbfs);
        if (k.both)
            EXPECT_GT(kSilent, t[1].levelDbfs);
        else
            EXPECT_LT(kSilent, t[1].levelDbfs) << "the other channel plays";
        EXPECT_EQ(1, property(a, AGRABBER_KEY_MUTE, -1, 0, true));
        restart();
        t = capture(a, ringOf(k.input));
        EXPECT_LT(kSilent, t[0].levelDbfs) << "unmuted";
        EXPECT_LT(kSilent, t[1].levelDbfs);
    }
}

// saker's labels are crossed: "hdmi-a-audio" routes code 3 and takes
// receiver B's audio, "hdmi-b-audio" code 2 and receiver A's.
TEST_F(Gen2AudioNodes, EachDigitalInputRoutesTheAudioPathToItsReceiver)
{
    const struct {
        uint16_t device;
        const char *input, *receiver, *other;
        uint8_t route;
    } cases[] = {
        { 0x6000, "hdmi-a-audio", "hdmi-a", "hdmi-b", 3 },
        { 0x6000, "hdmi-b-audio", "hdmi-b", "hdmi-a", 2 },
        { 0x3E00, "hdmi-b-audio", "hdmi-b", "hdmi-a", 3 },
        { 0x3F00, "hdmi4k-b-audio", "hdmi4k-b", "hdmi4k-a", 5 },
        { 0x3F00, "sdi4k-b-audio", nullptr, nullptr, 1 },
        { 0x3D00, "hdmi-audio", "vga", nullptr, 0 }, // receiver A, no routing: the register is never written
        { 0x3D00, "sdi-audio", nullptr, nullptr, 0 },
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.device << std::dec << " " << k.input);
        plugGen2(k.device);
        if (k.receiver) {
            hdmiSource(k.receiver);
            // a source of another rate on the other receiver
            adv761x_audio other{ 1, 0, 1, 0 };
            if (k.other)
                adv761x_model_set_audio(receiver(k.other), &other);
        } else {
            sdiSource();
        }
        Node a(node(k.input).c_str());
        detect(a);
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k)) << "48 kHz is the receiver's own";
        EXPECT_EQ(k.route, gen2fpga_reg(gen2card_fpga(gen2_.get()), 0x18));
        for (auto& ch : capture(a, ringOf(k.input)))
            EXPECT_NEAR(-20, ch.levelDbfs, 0.5);
    }
}

// The audio select register is written when an input with a routing code
// is used after another one; the analog inputs have none.
TEST_F(Gen2AudioNodes, TheAudioPathIsRoutedOnlyWhenAnotherInputWasUsed)
{
    plugGen2(0x3E00);
    gen2fpga* fpga = gen2card_fpga(gen2_.get());
    Node hdmiA(node("hdmi-a-audio").c_str()), sdiB(node("sdi-b-audio").c_str()), analog(node("analog-a").c_str());
    detect(hdmiA);
    long base = gen2fpga_reg_writes(fpga, 0x18);
    const struct {
        Node* node;
        long writes;
        uint8_t route;
    } steps[] = { { &hdmiA, 0, 2 }, { &sdiB, 1, 1 }, { &sdiB, 1, 1 }, { &analog, 1, 1 }, { &hdmiA, 2, 2 } };
    for (const auto& st : steps) {
        detect(*st.node);
        EXPECT_EQ(base + st.writes, gen2fpga_reg_writes(fpga, 0x18));
        EXPECT_EQ(st.route, gen2fpga_reg(fpga, 0x18));
    }
}

// The preamplifier's GPIO lines have fixed numbers: a second saker finds
// them taken, gets no SPI controller and does not come up.
TEST_F(Gen2AudioNodes, ASakerWithoutItsSpiControllerDoesNotComeUp)
{
    ASSERT_NE(nullptr, plugGen2(0x6000));
    gen2card_options o{};
    o.device = 0x6000;
    o.irq = 12;
    o.serial = 77;
    o.probe = 1;
    gen2card* second = gen2card_create(&o);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(0, ksim_pci_probe_result(gen2card_function(second)));
    EXPECT_LE(0, ksim_printk_find("Saker: can't allocate SPI controller", 0));
    gen2card_destroy(second);
    EXPECT_EQ(5u, audioNodesOf(gen2_.serial()).size()) << "the first one keeps its inputs";
}

// An FPGA that reports itself absent gets no audio codecs.
TEST_F(Gen2AudioNodes, WithoutTheFpgaNoAudioInputIsMade)
{
    for (uint16_t device : { 0x3E00, 0x6000, 0x3F00 }) {
        SCOPED_TRACE(testing::Message() << std::hex << device);
        ASSERT_NE(nullptr, gen2_.plug(device, 0, 0x80000001));
        EXPECT_TRUE(audioNodesOf(gen2_.serial()).empty());
    }
}

} // namespace
