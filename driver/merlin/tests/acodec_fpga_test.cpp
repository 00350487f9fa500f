// The HDMI and SDI audio codec ios against the FPGA audio registers' model
// and the receiver's model on the I2C bus: sample-size tables,
// format lists by capability and source, the receiver's set-up and
// channel status, the mute decisions, start, change and stop, the SDI
// block's status, and the digital codecs' empty volume range.
#include "adv761x_model.h"
#include "audio_fixture.h"

#include <merlin/acodec_fpga.h>
#include <merlin/adv761x.h>

#include <memory>
#include <vector>

// For comparing and printing format lists (found by argument lookup).
static bool operator==(const aformat& a, const aformat& b)
{
    return a.channels == b.channels && a.rate == b.rate && a.format == b.format;
}

static std::ostream& operator<<(std::ostream& o, const aformat& f)
{
    return o << "{" << f.channels << ", " << f.rate << ", " << f.format << "}";
}

namespace {

using Io = std::unique_ptr<acodec_io, IoDeleter>;

constexpr int IO = ADV761X_MODEL_IO, HDMI = ADV761X_MODEL_HDMI;

// The ADV7611's own device ids.
const uint8_t kIoMap = 0x4C, kHdmiMap = 0x34;

// Puts a receiver model on the simulated bus beside the FPGA model and offers helpers to set the
// inputs of both. A test sets the capability byte before it creates an io, because the byte is
// taken in during creation and init; a source may change at any time and is noticed at the next
// detection.
class DigitalAudio : public AudioBoard {
protected:
    void SetUp() override
    {
        // The base goes first, as bus_ and board_ are used right after it; TearDown runs the other
        // way round and frees the model before the base goes down.
        AudioBoard::SetUp();
        rxModel_ = adv761x_model_new(bus_, ADV761X_MODEL_7611, kIoMap);
        ADV7611_init(&rx_, board_);
    }
    void TearDown() override
    {
        adv761x_model_free(rxModel_);
        AudioBoard::TearDown();
    }
    // As the tests below use them, bit 0 says that there is an audio block, bit 1 that it
    // resamples to 48000 Hz and bit 2 that it can deliver silence.
    void caps(uint8_t c) { fpga_audio_set_reg(fpgaModel_, FPGA_AUDIO_CAPS, c); }
    // A linear-PCM source with this channel-status frequency code.
    void source(uint8_t code, bool valid = true, bool compressed = false, uint8_t packets = 1)
    {
        adv761x_audio a{ packets, compressed, valid, code };
        adv761x_model_set_audio(rxModel_, &a);
    }
    Io hdmi(const acodec_fpga_config* config)
    {
        Io io(acodec_io_create_ADV761x(&rx_, kIoMap, config));
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(0, acodec_io_init(io.get()));
        return io;
    }
    Io sdi(const acodec_fpga_config* config)
    {
        Io io(acodec_io_create_OSPREY(board_, config));
        EXPECT_EQ(0, acodec_io_init(io.get()));
        return io;
    }
    // Asks twice, with and without a list, and both answers must agree. The list belongs to the
    // caller and is released here; a negative count turns into an empty vector.
    std::vector<aformat> formats(acodec_io* io)
    {
        aformat* list = nullptr;
        int n = acodec_io_get_formats(io, &list);
        EXPECT_EQ(n, acodec_io_get_formats(io, nullptr)) << "the count alone";
        std::vector<aformat> v(list, list + (n > 0 ? n : 0));
        mt_kfree(list);
        return v;
    }
    // Starts a two-channel capture; code 3, the default, is 16 bits.
    static int start(acodec_io* io, uint32_t rate, uint32_t code = 3)
    {
        aformat f{ 2, rate, code };
        return acodec_io_set_format(io, &f);
    }
    // Sound can be silenced in two places, the FPGA and the receiver. The mute tests ask both,
    // since muting in the wrong one is a failure too.
    bool fpgaMuted() { return fpga_audio_muted(fpgaModel_); }
    bool rxMuted() { return adv761x_model_audio_muted(rxModel_); }

    adv761x_model* rxModel_ = nullptr;
    ADV761X rx_{};
};

// The second value is the capability byte to use when the hardware reports none, the third the
// rate of the silence formats, where 0 gives 48000 Hz.
const acodec_fpga_config kV2 = { &acodec_fpga_api_v2, 0, 0 };
const acodec_fpga_config kV1a = { &acodec_fpga_api_v1a, 0, 0 };
const acodec_fpga_config kV1b = { &acodec_fpga_api_v1b, 0, 0 };
const acodec_fpga_config kUnused = { &acodec_fpga_api_unused, 0, 0 };

TEST_F(DigitalAudio, TheSampleSizeTablesProgramTheirRegisterField)
{
    // The presets prove that only the field changes. For kV2 0xFF becomes 0xFB, so the field is
    // the low three bits and the rest survives. kV1a sets bit 7 for code 3 and clears it for 11
    // (0x21 to 0xA1 and back), and kV1b does the same with bit 5.
    struct Case {
        const acodec_fpga_config* config;
        uint32_t code;
        uint8_t reg, preset, want;
    } cases[] = {
        { &kV2, 1, 0x1C, 0xF8, 0xF8 },  { &kV2, 3, 0x1C, 0xF8, 0xF9 },   { &kV2, 7, 0x1C, 0xF8, 0xFA },
        { &kV2, 11, 0x1C, 0xFF, 0xFB }, { &kV1a, 3, 0xC0, 0x21, 0xA1 },  { &kV1a, 11, 0xC0, 0xA1, 0x21 },
        { &kV1b, 3, 0xC0, 0x81, 0xA1 }, { &kV1b, 11, 0xC0, 0xA1, 0x81 }, { &kV1a, 7, 0xC0, 0x5A, 0x5A }, // no 24-bit pair
        { &kUnused, 11, 0xC0, 0x33, 0x33 },
    };
    source(2);
    caps(0x03);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " register " << int(c.reg));
        Io io = hdmi(c.config);
        fpga_audio_set_reg(fpgaModel_, c.reg, c.preset);
        // Counted after init and after the preset, so that the difference below holds only what
        // the start wrote.
        long before = fpga_audio_writes(fpgaModel_, c.reg);
        ASSERT_EQ(0, start(io.get(), 48000, c.code));
        EXPECT_EQ(c.want, fpga_audio_reg(fpgaModel_, c.reg));
        // The first case asks for the value that is already there and expects no write at all.
        EXPECT_EQ(c.want != c.preset ? 1 : 0, fpga_audio_writes(fpgaModel_, c.reg) - before) << "written when it changes";
        EXPECT_EQ(0, acodec_io_set_format(io.get(), nullptr));
    }

    // With bit 1 the list is the table's sizes at 48000 Hz.
    const struct {
        const acodec_fpga_config* config;
        std::vector<aformat> want;
    } lists[] = {
        { &kV2, { { 2, 48000, 1 }, { 2, 48000, 3 }, { 2, 48000, 7 }, { 2, 48000, 11 } } },
        { &kV1a, { { 2, 48000, 3 }, { 2, 48000, 11 } } },
        { &kV1b, { { 2, 48000, 3 }, { 2, 48000, 11 } } },
        { &kUnused, { { 2, 48000, 3 } } },
    };
    source(0); // 44100 Hz: whatever the source's rate
    for (const auto& l : lists) {
        Io io = hdmi(l.config);
        EXPECT_EQ(l.want, formats(io.get()));
        EXPECT_EQ(ACODEC_IO_ANY_FORMAT, io->caps) << "the FPGA delivers any format";
    }
}

// Without bit 1 the rates come from the source. The first half does this for HDMI, the second for
// SDI with the silence format in front of the source's own.
TEST_F(DigitalAudio, WithoutResamplingTheListFollowsTheSource)
{
    // HDMI at 44100 Hz, the FPGA passing the source's rate through.
    caps(0x01);
    source(0);
    Io io = hdmi(&kV1a);
    EXPECT_EQ(0u, io->caps);
    EXPECT_EQ((std::vector<aformat>{ { 2, 44100, 3 }, { 2, 44100, 11 } }), formats(io.get()));
    source(1, false); // no channel status: the last rate stays
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, nullptr));
    EXPECT_EQ(2u, formats(io.get()).size());

    // Silence at the configured rate, the source's own format behind it.
    const acodec_fpga_config silence = { &acodec_fpga_api_unused, 0, 0 };
    caps(0x05);
    fpga_audio_set_sdi(fpgaModel_, 0x1, 1); // 44100 Hz
    Io s = sdi(&silence);
    amode m{};
    EXPECT_EQ(0, acodec_io_detect_mode(s.get(), 0, &m));
    EXPECT_EQ((std::vector<aformat>{ { 2, 48000, 3 }, { 2, 44100, 3 } }), formats(s.get()));
    // The second allocation fails, the one for the longer list. The call is made directly, since
    // formats() would ask a second time and expect the same count.
    ksim_fault_arm(KSIM_FAULT_ALLOC, 2);
    aformat* list = nullptr;
    EXPECT_EQ(1, acodec_io_get_formats(s.get(), &list)) << "without memory for one more: the silence list";
    mt_kfree(list);
    ksim_fault_disarm();
    // The source's format now equals the silence format and must not appear twice.
    fpga_audio_set_sdi(fpgaModel_, 0x1, 0); // 48000 Hz is there already
    EXPECT_EQ(0, acodec_io_detect_mode(s.get(), 0, &m));
    EXPECT_EQ(1u, formats(s.get()).size());

    const acodec_fpga_config at32k = { &acodec_fpga_api_unused, 0, 32000 };
    Io s32 = sdi(&at32k);
    EXPECT_EQ((std::vector<aformat>{ { 2, 32000, 3 } }), formats(s32.get())) << "the configured silence rate";
}

TEST_F(DigitalAudio, TheCapabilityByteFallsBackToTheConfiguration)
{
    // Without an SDI signal no format can come from the source, so the counts below show the
    // capability byte alone.
    fpga_audio_set_sdi(fpgaModel_, 0, 0);
    const struct {
        uint8_t reported, fallback;
        size_t formats; // silence formats at 48000 Hz offered with bit 2
        uint32_t io_caps;
    } cases[] = {
        { 0x00, 0x04, 1, 0 }, // the default gets bit 0
        { 0x00, 0x00, 0, 0 }, // no audio block
        { 0x02, 0x04, 0, 0 }, // reported without bit 0: none
        { 0x03, 0x00, 1, 1 }, // resampling: 48000 Hz formats
        { 0x00, 0x03, 1, 1 },
    };
    // A reported byte other than 0 replaces the fallback completely: 0x02 with a fallback of 0x04
    // offers nothing, although the fallback alone would offer one format.
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.reported) << "/" << int(c.fallback));
        caps(c.reported);
        const acodec_fpga_config config = { &acodec_fpga_api_unused, c.fallback, 0 };
        Io io = sdi(&config);
        EXPECT_EQ(c.formats, formats(io.get()).size());
        EXPECT_EQ(c.io_caps, io->caps);
    }
    // Reads fail only while the io is created and initialised. The list is asked for afterwards,
    // so it shows what init remembered.
    fpgaReadFails_ = true;
    const acodec_fpga_config config = { &acodec_fpga_api_unused, 0x04, 0 };
    Io io = sdi(&config);
    fpgaReadFails_ = false;
    EXPECT_EQ(1u, formats(io.get()).size()) << "an unreadable byte counts as none";
}

TEST_F(DigitalAudio, InitSetsTheReceiversAudioUpOnce)
{
    source(2);
    // Creating the io sets up the whole chip and then the audio part; the checks that follow read
    // the result from the model's registers.
    Io io = hdmi(&kV1a);
    EXPECT_EQ(1, adv761x_model_resets(rxModel_)) << "the chip's set-up";
    EXPECT_EQ(kHdmiMap, adv761x_model_map_address(rxModel_, HDMI)) << "the HDMI map where the set-up put it";
    EXPECT_EQ(0, adv761x_model_reg(rxModel_, IO, 0x15) & 0x10) << "audio outputs driven";
    EXPECT_EQ(2, adv761x_model_reg(rxModel_, IO, 0x40) & 0x03);
    EXPECT_EQ(0x80, adv761x_model_reg(rxModel_, IO, 0x69));
    EXPECT_EQ(0x08, adv761x_model_reg(rxModel_, IO, 0x87));
    EXPECT_EQ(0xC1, adv761x_model_reg(rxModel_, HDMI, 0x0F)) << "both delay-line bypasses, mute speed 1";
    EXPECT_EQ(1, adv761x_model_writes(rxModel_, IO, 0x67)) << "the latched interrupts cleared";
    EXPECT_EQ(1, adv761x_model_writes(rxModel_, IO, 0x85));
    EXPECT_STREQ("ADV761X(audio)", acodec_io_name(io.get()));
    EXPECT_EQ(kIoMap, io->address);
    EXPECT_EQ(board_, io->target);

    // Both ios share rx_, which remembers that it is set up. A second reset would disturb the
    // first io.
    Io second = hdmi(&kV1a);
    EXPECT_EQ(1, adv761x_model_resets(rxModel_)) << "the receiver is set up once";
    EXPECT_FALSE(acodec_io_create_ADV761x(nullptr, kIoMap, &kV1a));
}

TEST_F(DigitalAudio, TheChannelStatusGivesTheRate)
{
    caps(0x01);
    Io io = hdmi(&kV1a);
    // The order matters, as the io keeps its rate between the steps: the last row has an unknown
    // code and gives 48000 only because code 2 came just before it.
    const struct {
        uint8_t code;
        uint32_t rate; // 0: not offered
    } cases[] = {
        { 0, 44100 }, { 2, 48000 }, { 3, 32000 }, { 8, 88200 }, { 10, 96000 },
        { 9, 0 },     { 12, 0 },    { 14, 0 },    { 2, 48000 }, { 1, 48000 }, // an unknown code keeps the rate
    };
    for (auto c : cases) {
        SCOPED_TRACE(int(c.code));
        source(c.code);
        // Filled with nines so that a field the detection forgets to write shows up, above all in
        // the cases that expect zeros.
        amode m{ { 9, 9, 9 }, 9 };
        EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, &m));
        if (c.rate) {
            EXPECT_EQ((aformat{ 2, c.rate, 3 }), m.format);
            EXPECT_EQ(AMODE_SIGNAL | AMODE_NATIVE_RATE, m.flags);
            EXPECT_EQ(2u, formats(io.get()).size());
        } else {
            EXPECT_EQ((aformat{ 0, 0, 0 }), m.format) << "a rate the FPGA path does not carry";
            EXPECT_EQ(0u, m.flags);
            EXPECT_TRUE(formats(io.get()).empty());
        }
    }
    source(2, true, true); // compressed audio
    amode m{};
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, &m));
    EXPECT_EQ(AMODE_NATIVE_RATE, m.flags) << "the rate, but no linear PCM";
    EXPECT_EQ(48000u, m.format.rate);
    EXPECT_EQ(2u, formats(io.get()).size()) << "silence at the receiver's rate";

    // The source is still the compressed one here: the jack counts as connected even when the
    // audio cannot be captured as linear PCM.
    EXPECT_EQ(3, acodec_io_get_jack_state(io.get(), 0));
    source(2, false, false, 0);
    EXPECT_EQ(0, acodec_io_get_jack_state(io.get(), 0));
}

TEST_F(DigitalAudio, TheHdmiMuteIsTheReceiversInTheSourcesFormatElseTheFpgasSilence)
{
    // Bit 0 alone, so the silence bit is off and the io has to choose between the two mutes by
    // comparing the capture with the source.
    caps(0x01);
    source(2);
    Io io = hdmi(&kV1a);
    ASSERT_EQ(0, start(io.get(), 48000));
    EXPECT_TRUE(fpga_audio_capturing(fpgaModel_));
    EXPECT_FALSE(fpgaMuted());
    EXPECT_FALSE(rxMuted());

    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 1));
    EXPECT_TRUE(rxMuted()) << "same rate and layout: the receiver mutes";
    EXPECT_FALSE(fpgaMuted());
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 1, 1));
    // Changing the source without a detection leaves the io with its old rate of 48000 Hz, and the
    // unmute further down is still judged by that.
    source(0); // 44100 Hz from now on, not yet detected
    long transfers = i2cTransfers_, fpgaWrites = fpga_audio_all_writes(fpgaModel_);
    // A mute on either channel silences both, so releasing channel 1 changes nothing as long as
    // channel 0 is muted.
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 1, 0));
    EXPECT_EQ(transfers, i2cTransfers_) << "channel 0 still muted: no mute check";
    EXPECT_EQ(fpgaWrites, fpga_audio_all_writes(fpgaModel_));
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 0));
    EXPECT_FALSE(rxMuted());
    EXPECT_FALSE(fpgaMuted());

    // Only this call makes the new rate known, and the mute is decided again as part of it.
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, nullptr));
    EXPECT_TRUE(fpgaMuted()) << "44100 Hz under a 48000 Hz capture: the FPGA plays silence";
    // The FPGA is already playing silence because of the rate, so the user's mute has nothing to
    // add and the receiver is left alone.
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 1));
    EXPECT_FALSE(rxMuted()) << "not in the source's rate";
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 0));
    source(12); // 176400 Hz
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, nullptr));
    EXPECT_TRUE(fpgaMuted());
    source(2);
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, nullptr));
    EXPECT_FALSE(fpgaMuted());

    // Only channels 0 and 1 exist; others give -EINVAL.
    EXPECT_EQ(-22, acodec_io_set_mute(io.get(), 2, 1));
    EXPECT_EQ(-22, acodec_io_set_mute(io.get(), -1, 1));
}

TEST_F(DigitalAudio, WithTheSilenceBitTheFpgaMutesForTheUserAndForNoSignal)
{
    caps(0x03); // reported with bit 1: bit 2 too
    source(2);
    Io io = hdmi(&kV1a);
    // The request is remembered while stopped and takes effect with the start below.
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 1));
    EXPECT_FALSE(fpgaMuted()) << "nothing to mute while stopped";
    ASSERT_EQ(0, start(io.get(), 48000));
    EXPECT_TRUE(fpgaMuted());
    EXPECT_FALSE(rxMuted()) << "the register alone";
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 0));
    EXPECT_FALSE(fpgaMuted());
    // The last rate still equals the capture's, so it is the missing channel status alone that
    // mutes here.
    source(2, false);
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, nullptr));
    EXPECT_TRUE(fpgaMuted()) << "no valid channel status";
    source(2);
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, nullptr));
    EXPECT_FALSE(fpgaMuted());
}

TEST_F(DigitalAudio, StartEnablesCaptureAChangeReprogramsAStopResets)
{
    caps(0x01);
    source(2);
    Io io = hdmi(&kV1a);
    EXPECT_EQ(0, acodec_io_set_format(io.get(), nullptr));
    EXPECT_EQ(0, fpga_audio_all_writes(fpgaModel_)) << "stopping a stopped io does nothing";

    ASSERT_EQ(0, start(io.get(), 48000, 11));
    EXPECT_TRUE(fpga_audio_capturing(fpgaModel_));
    long writes = fpga_audio_all_writes(fpgaModel_), transfers = i2cTransfers_;
    // Starting again with the running format writes no register but still looks at the source, as
    // the bus transfers show.
    EXPECT_EQ(0, start(io.get(), 48000, 11));
    EXPECT_EQ(writes, fpga_audio_all_writes(fpgaModel_)) << "the same format: detection only";
    EXPECT_GT(i2cTransfers_, transfers);

    transfers = i2cTransfers_;
    // A new sample size is programmed while the capture goes on; it is not stopped in between.
    EXPECT_EQ(0, start(io.get(), 48000, 3));
    EXPECT_EQ(0x80, fpga_audio_reg(fpgaModel_, 0xC0) & 0x80) << "16 bits";
    EXPECT_EQ(transfers, i2cTransfers_) << "a change while running detects nothing";
    EXPECT_TRUE(fpga_audio_capturing(fpgaModel_));

    EXPECT_EQ(0, acodec_io_set_format(io.get(), nullptr));
    EXPECT_FALSE(fpga_audio_capturing(fpgaModel_));
    EXPECT_EQ(1u, fpga_audio_resets(fpgaModel_));
    EXPECT_EQ(1u, fpga_audio_strobes(fpgaModel_));
    // A rate of 0 means stop, just like a null format, and a second stop must not reset the FPGA
    // again.
    aformat zero{ 2, 0, 3 };
    EXPECT_EQ(0, acodec_io_set_format(io.get(), &zero));
    EXPECT_EQ(1u, fpga_audio_resets(fpgaModel_)) << "stopped already";

    // Started muted: the mute follows the format.
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 1, 1));
    // Only channel 1 was muted, and before the start. The source has the capture's rate, so the
    // mute lands in the receiver and the FPGA keeps capturing.
    ASSERT_EQ(0, start(io.get(), 48000));
    EXPECT_TRUE(rxMuted());
    EXPECT_TRUE(fpga_audio_capturing(fpgaModel_));

    // Unreadable registers: the dependent writes are left out.
    fpgaReadFails_ = true;
    // Clearing a bit needs the register's old value, so with failing reads such writes are
    // skipped. The strobe needs no read and still goes out, and the stop reports success.
    writes = fpga_audio_all_writes(fpgaModel_);
    EXPECT_EQ(0, acodec_io_set_format(io.get(), nullptr));
    EXPECT_EQ(writes + 1, fpga_audio_all_writes(fpgaModel_)) << "the reset strobe only";
    fpgaReadFails_ = false;
}

TEST_F(DigitalAudio, TheSdiIoReadsTheFpgasSdiBlock)
{
    caps(0x01);
    // A leftover value, to show that init really writes 0 to the control register.
    fpga_audio_set_reg(fpgaModel_, FPGA_AUDIO_SDI_CONTROL, 0x5A);
    Io io = sdi(&kUnused);
    EXPECT_EQ(0, fpga_audio_reg(fpgaModel_, FPGA_AUDIO_SDI_CONTROL));
    EXPECT_STREQ("OSPREY(audio)", acodec_io_name(io.get()));
    EXPECT_EQ(0x60, io->address);
    EXPECT_FALSE(io->type->get_jack_state);

    // The rate codes differ from HDMI's channel status: here 0 is 48000 and 1 is 44100 Hz. Status
    // 1, 2 and 3 count as a signal, 0 and 4 do not, and code 3 has no rate even with a signal.
    const struct {
        uint8_t status, code;
        uint32_t rate;
    } cases[] = { { 0x1, 0, 48000 }, { 0x2, 1, 44100 }, { 0x3, 2, 32000 }, { 0x0, 0, 0 }, { 0x1, 3, 0 }, { 0x4, 0, 0 } };
    for (auto c : cases) {
        fpga_audio_set_sdi(fpgaModel_, c.status, c.code);
        amode m{};
        EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, &m));
        EXPECT_EQ(c.rate, m.format.rate) << int(c.status) << "/" << int(c.code);
        EXPECT_EQ(c.rate ? AMODE_SIGNAL | AMODE_NATIVE_RATE : 0u, m.flags);
    }

    // The last case of the table left no signal, and no detection is called here: the start itself
    // has to read the 44100 Hz in order to mute.
    fpga_audio_set_sdi(fpgaModel_, 0x1, 1);
    ASSERT_EQ(0, start(io.get(), 48000));
    EXPECT_TRUE(fpgaMuted()) << "44100 Hz under a 48000 Hz capture";
    fpga_audio_set_sdi(fpgaModel_, 0x1, 0);
    EXPECT_EQ(0, acodec_io_detect_mode(io.get(), 0, nullptr));
    EXPECT_FALSE(fpgaMuted());
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 1));
    EXPECT_TRUE(fpgaMuted()) << "the SDI mute is the FPGA's";
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 0, 0));
    EXPECT_FALSE(fpgaMuted());
}

TEST_F(DigitalAudio, DigitalCodecsHaveAVolumeRangeOf0)
{
    // With a range from 0 to 0 the only volume these codecs accept is 0, as the calls on a real
    // codec below confirm.
    for (const acodec_desc* d : { &acodec_adv7611, &acodec_adv7619, &acodec_osprey }) {
        EXPECT_EQ(0, d->volume_min) << d->name;
        EXPECT_EQ(0, d->volume_max);
        EXPECT_EQ(1, d->volume_step);
        EXPECT_EQ(acodec_get_formats_from_io, d->get_formats);
    }
    EXPECT_STREQ("ADV7611(audio)", acodec_adv7611.name);
    EXPECT_STREQ("ADV7619(audio)", acodec_adv7619.name);
    EXPECT_STREQ("OSPREY(audio)", acodec_osprey.name);
    EXPECT_EQ(2, acodec_adv7611.channels);
    EXPECT_EQ(0, acodec_osprey.channels);

    caps(0x03);
    source(2);
    // The io is handed to the codec and not released by the test; the codec's own free at the end
    // is the only clean-up.
    acodec* codec = acodec_default_create_locked(nullptr, acodec_io_create_ADV761x(&rx_, kIoMap, &kV1b),
                                                 &ainputs_adv761x, &acodec_adv7611);
    ASSERT_TRUE(codec);
    EXPECT_EQ(0, acodec_io_init(codec->io));
    // There is no volume operation to call, so the answers to 500 and 0 come from the range check
    // alone.
    EXPECT_FALSE(codec->io->type->set_volume);
    EXPECT_FALSE(acodec_io_lock_target(codec->io)->type->set_input);
    EXPECT_EQ(-22, acodec_io_set_volume(codec->io, 0, 500));
    EXPECT_EQ(0, acodec_io_set_volume(codec->io, 0, 0));
    EXPECT_EQ(-22, acodec_io_set_input(codec->io, 1));
    aformat f{ 2, 48000, 3 }, g{ 2, 44100, 3 };
    EXPECT_EQ(1, acodec_supports_format(codec, &f));
    EXPECT_EQ(0, acodec_supports_format(codec, &g)) << "resampled to 48000 Hz only";
    EXPECT_STREQ("HDMI", acodec_input_name(codec, 0));
    codec->free(codec);
}

TEST_F(DigitalAudio, PauseAndResumeTheAudioStream)
{
    // Bit 6 is the pause bit: 0x81 becomes 0xC1 and returns to 0x81, the other bits untouched. The
    // pause returns 1 when it did the pausing and 0 when the stream was paused before.
    fpga_audio_set_reg(fpgaModel_, FPGA_AUDIO_PAUSE, 0x81);
    EXPECT_EQ(1, acodec_fpga_pause(board_));
    EXPECT_EQ(0xC1, fpga_audio_reg(fpgaModel_, FPGA_AUDIO_PAUSE));
    EXPECT_EQ(0, acodec_fpga_pause(board_)) << "already paused";
    EXPECT_EQ(0, acodec_fpga_resume(board_));
    EXPECT_EQ(0x81, fpga_audio_reg(fpgaModel_, FPGA_AUDIO_PAUSE));
    long writes = fpga_audio_writes(fpgaModel_, FPGA_AUDIO_PAUSE);
    // Resuming a running stream succeeds without writing the register.
    EXPECT_EQ(0, acodec_fpga_resume(board_));
    EXPECT_EQ(writes, fpga_audio_writes(fpgaModel_, FPGA_AUDIO_PAUSE));
    fpgaReadFails_ = true;
    // Unlike a stop, which reports success when registers cannot be read, the pause passes the
    // failure on as -EIO.
    EXPECT_EQ(-5, acodec_fpga_pause(board_));
    fpgaReadFails_ = false;
}

} // namespace
