// The audio grabber through its nodes on the test card: the card's tone
// captured on every kind of input, formats an input cannot give, volume
// and mute in the samples and in the chips' registers, the capture owner
// (also after its task ended), the format check, an input that goes quiet,
// the selection of a board's shared audio path and the clean-up at close.
#include "adv761x_model.h"
#include "audio_capture.h"
#include "audioring.h"
#include "fpga_audio.h"
#include "merlin_fixture.h"
#include "testcard_regs.h"
#include "that5263.h"
#include "tlv320.h"

#include <kestrel_ioctl.h>
#include <merlin/agrabber.h>

#include <cerrno>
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
        CapkitProperty p{};
        p.id = id;
        p.value.words[0] = v0;
        p.value.words[1] = v1;
        long rc = n.ioctl(set ? KESTREL_IOC_SET_PROPERTY : KESTREL_IOC_GET_PROPERTY, &p);
        if (out)
            *out = p;
        return rc;
    }
    // The input's mode detected, as an application asks before it starts.
    static void detect(Node& n) { EXPECT_EQ(0, property(n, AGRABBER_KEY_MODE, 0, 0, false)); }
    static std::vector<uint8_t> readBytes(Node& n, size_t bytes, long* error = nullptr)
    {
        std::vector<uint8_t> data(bytes);
        size_t got = 0;
        for (int tries = 0; got < bytes && tries < 1000; tries++) {
            long rc = ksim_read(n.file(), data.data() + got, bytes - got);
            if (rc < 0) {
                if (error)
                    *error = rc;
                else
                    ADD_FAILURE() << "read: " << rc;
                break;
            }
            got += size_t(rc);
        }
        data.resize(got);
        return data;
    }
    // The tone in a quarter second of 16-bit stereo at 48 kHz, after the
    // first pages (written while the codec was being programmed).
    static std::vector<ChannelTone> capture(Node& n)
    {
        readBytes(n, 2 * AR_PAGE);
        return measureTone(readBytes(n, 12000 * 4), 2, 2, 48000);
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
    for (auto& ch : capture(a)) {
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
        for (auto& ch : capture(a)) {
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
    readBytes(hdmi, 2 * AR_PAGE);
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
        detect(a);
        EXPECT_LE(0, property(a, AGRABBER_KEY_VOLUME, -1, k.volume, true));
        CapkitProperty got{};
        EXPECT_EQ(0, property(a, AGRABBER_KEY_VOLUME, 1, 0, false, &got));
        if (k.pga < 0) {
            EXPECT_EQ(0, got.value.words[1]) << "stored as the range's only value";
        }
        ASSERT_EQ(0, a.ioctl(KESTREL_IOC_AUDIO_START, &kStereo48k));
        for (auto& ch : capture(a))
            EXPECT_NEAR(k.expected, ch.levelDbfs, 0.5);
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
        auto t = capture(a);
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
        t = capture(a);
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

} // namespace
