// The THAT5263 preamplifier io over a TLV320 io: the control word on the
// bit-banged SPI bus (the chip's model on ksim GPIO lines), the gain split
// between preamplifier and ADC, the output lines, the descriptor and the
// slots taken from the parent.
#include "audio_fixture.h"
#include "that5263.h"
#include "tlv320.h"

#include <merlin/acodec_that5263.h>
#include <merlin/acodec_tlv320.h>
#include <merlin/spi.h>

#include <memory>

namespace {

using Io = std::unique_ptr<acodec_io, IoDeleter>;

// Each test stacks a preamplifier io on a TLV320 io, drives it through the acodec_io calls and
// reads the result from two chip models, one on the GPIO lines and one on the I2C bus. The fixture
// builds lines, models and SPI controller in SetUp; preamp() then makes and initialises the stack,
// and its Io frees it before TearDown takes the bus apart. A volume is split: value / 3000 up to
// 17 is the preamplifier's code, and what is left over goes to the ADC at 500 per step.
const uint8_t kAddr = 0x18;
const unsigned kBase = 240;
enum { kClock = kBase, kIn, kOut, kCs };

// Holds the two chip models and the bit-banged bus that the tests share.
class That5263 : public AudioBoard {
protected:
    void SetUp() override
    {
        // The lines must exist before the model and the os_gpio handles are made on them.
        ASSERT_EQ(0, ksim_gpio_add_lines(kBase, 4));
        AudioBoard::SetUp();
        adc_ = tlv320_model_new(bus_, kAddr);
        pre_ = that5263_model_new(kClock, kOut, kCs, 0); // chip select active low
        clock_ = os_gpio_create_out(kClock, 0, 0);
        in_ = os_gpio_create_in(kIn, 0);
        out_ = os_gpio_create_out(kOut, 0, 0);
        // Starts high, which is the idle level of an active-low select.
        cs_ = os_gpio_create_out(kCs, 0, 1);
        spi_ = spi_controller_create_bitbang(clock_, in_, out_, cs_, nullptr);
        ASSERT_TRUE(spi_);
    }
    void TearDown() override
    {
        // Reverse of the set-up: the controller uses the four handles, and handles and model use
        // the lines, so the lines are removed last.
        spi_->free(spi_);
        for (os_gpio* g : { clock_, in_, out_, cs_ })
            os_gpio_delete(g);
        // Puts the rate back for a test that left between raising and lowering it.
        ksim_clock_set_rate(1);
        that5263_model_free(pre_);
        tlv320_model_free(adc_);
        AudioBoard::TearDown();
        ksim_gpio_remove_lines(kBase, 4);
    }
    // A preamplifier over a TLV320 with the basic map, initialised.
    Io preamp(acodec_desc** desc = nullptr, uint32_t cs = 0)
    {
        // The wrapper takes over the ADC io, so only the outer io is held and freed.
        acodec_io* adc = acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320);
        Io io(acodec_io_create_THAT5263(adc, spi_, cs, &acodec_tlv320, desc));
        // The clock rate is raised just around init, which waits at least 100 ms between its two
        // control words.
        ksim_clock_set_rate(100);
        EXPECT_EQ(0, acodec_io_init(io.get()));
        ksim_clock_set_rate(1);
        return io;
    }

    tlv320_model* adc_ = nullptr;
    that5263_model* pre_ = nullptr;
    os_gpio *clock_ = nullptr, *in_ = nullptr, *out_ = nullptr, *cs_ = nullptr;
    spi_controller* spi_ = nullptr;
};

TEST_F(That5263, InitSendsFullGainThenZeroAfter100MsThenInitialisesTheAdc)
{
    Io io = preamp();
    ASSERT_EQ(2u, that5263_model_words(pre_));
    // Each half of the word belongs to one channel, channel 0 in the low one, with the gain code
    // in its lowest bits: 0x11 is 17.
    EXPECT_EQ(0x00110011u, that5263_model_word_at(pre_, 0)) << "gain code 17 on both channels";
    EXPECT_EQ(0u, that5263_model_word_at(pre_, 1));
    EXPECT_GE(that5263_model_word_time(pre_, 1) - that5263_model_word_time(pre_, 0), 100000000);
    EXPECT_EQ(1u, tlv320_model_resets(adc_)) << "the ADC's init ran";
    EXPECT_STREQ("THAT5263", acodec_io_name(io.get()));
    EXPECT_EQ(kAddr, io->address);
    // The address is the ADC's, but its ACODEC_IO_ANY_FORMAT capability is not passed on.
    EXPECT_EQ(0u, io->caps);

    // A chip select the bus does not have: the first send fails and the
    // ADC is left alone.
    Io bad(acodec_io_create_THAT5263(acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320), spi_, 1,
                                     nullptr, nullptr));
    EXPECT_EQ(-22, acodec_io_init(bad.get()));
    // Still the one reset of the first io: the preamplifier is sent first, and its error ends init
    // before the ADC is reached.
    EXPECT_EQ(1u, tlv320_model_resets(adc_));
    EXPECT_EQ(2u, that5263_model_words(pre_));
}

TEST_F(That5263, TheGainGoesIn3dBStepsAndTheRestToTheAdc)
{
    Io io = preamp();
    const struct {
        int channel, value, code;
        uint8_t adc; // the TLV320 gain register of the channel (0.5 dB)
    } cases[] = {
        { 1, 45000, 15, 0 }, { 0, 60000, 17, 18 }, { 0, 51000, 17, 0 }, { 0, 3000, 1, 0 },
        { 0, 2999, 0, 5 },   { 1, 0, 0, 0 },       { 1, 12000, 4, 0 },
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.value);
        uint32_t before = that5263_model_word(pre_);
        EXPECT_EQ(0, acodec_io_set_volume(io.get(), c.channel, c.value));
        EXPECT_EQ(c.code, that5263_model_gain(pre_, c.channel));
        // Selects the half of the word that belongs to the channel not being set: the low half
        // when channel 1 changes.
        uint32_t other = c.channel ? 0xFFFFu : 0xFFFF0000u;
        EXPECT_EQ(before & other, that5263_model_word(pre_) & other) << "the other channel kept";
        EXPECT_EQ(c.adc, tlv320_model_reg(adc_, 0, uint8_t(c.channel ? 16 : 15)));
    }
    unsigned words = that5263_model_words(pre_);
    EXPECT_EQ(0, acodec_io_set_volume(io.get(), 1, -3000));
    // 4 is the code from the last row, 12000 / 3000 on channel 1.
    EXPECT_EQ(4, that5263_model_gain(pre_, 1)) << "a negative value keeps the code";
    EXPECT_EQ(words + 1, that5263_model_words(pre_)) << "and sends the word anyway";
    EXPECT_EQ(-22, acodec_io_set_volume(io.get(), 2, 3000));
    EXPECT_EQ(-22, acodec_io_set_volume(io.get(), -1, 3000));
    // The count has not moved, so a bad channel is refused before anything is sent.
    EXPECT_EQ(words + 1, that5263_model_words(pre_));
}

TEST_F(That5263, TheOutputLinesRideInTheControlWord)
{
    Io io = preamp();
    EXPECT_EQ(0, acodec_io_that5263_drive_gpio(io.get(), 0, 1));
    EXPECT_EQ(0x00000100u, that5263_model_word(pre_));
    EXPECT_EQ(0, acodec_io_that5263_drive_gpio(io.get(), 1, 1));
    EXPECT_EQ(0, acodec_io_set_volume(io.get(), 1, 45000));
    EXPECT_EQ(0x010F0100u, that5263_model_word(pre_)) << "a gain change keeps the lines";
    unsigned words = that5263_model_words(pre_);
    // A negative level changes no line.
    EXPECT_EQ(0, acodec_io_that5263_drive_gpio(io.get(), 0, -1));
    EXPECT_EQ(words + 1, that5263_model_words(pre_)) << "the current word sent again";
    EXPECT_EQ(0x010F0100u, that5263_model_word(pre_));
    EXPECT_EQ(0, acodec_io_that5263_drive_gpio(io.get(), 0, 0));
    EXPECT_EQ(0, that5263_model_output(pre_, 0));
    EXPECT_EQ(1, that5263_model_output(pre_, 1));

    EXPECT_EQ(-22, acodec_io_that5263_drive_gpio(io.get(), 2, 1));
    // A plain TLV320 io is a valid acodec_io of another type, so the call has to check the type
    // before it uses any preamplifier state.
    Io adc(acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320));
    EXPECT_EQ(-22, acodec_io_that5263_drive_gpio(adc.get(), 0, 1)) << "not a THAT5263 io";
    EXPECT_EQ(-22, acodec_io_that5263_drive_gpio(nullptr, 0, 1));
}

TEST_F(That5263, TheDescriptorIsTheAdcsWithThePreamplifiersRange)
{
    acodec_desc* desc = nullptr;
    Io io = preamp(&desc);
    ASSERT_TRUE(desc);
    // Name and format list come from the descriptor passed in, while the volume range is the
    // preamplifier's: 17 steps of 3000 make 51000.
    EXPECT_STREQ("TLV320", desc->name);
    EXPECT_EQ(0, desc->volume_min);
    EXPECT_EQ(51000, desc->volume_max);
    EXPECT_EQ(3000, desc->volume_step);
    EXPECT_EQ(0, desc->channels);
    EXPECT_EQ(acodec_tlv320.get_formats, desc->get_formats);
    // The descriptor handed out is writable, and raising its maximum does not move the split: the
    // code stays at 17 and 72000 - 51000 = 21000 gives 42 ADC steps.
    desc->volume_max = 72000; // a family may raise it
    EXPECT_EQ(0, acodec_io_set_volume(io.get(), 0, 72000));
    EXPECT_EQ(17, that5263_model_gain(pre_, 0));
    EXPECT_EQ(42, tlv320_model_reg(adc_, 0, 15)) << "21 dB above the preamplifier's range on the ADC";

    acodec_desc* own = nullptr;
    // Without a base descriptor the io describes itself: its own name, two channels and no format
    // list.
    Io bare(acodec_io_create_THAT5263(acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320), spi_, 0, nullptr,
                                      &own));
    ASSERT_TRUE(own);
    EXPECT_STREQ("THAT5263", own->name);
    EXPECT_EQ(2, own->channels);
    EXPECT_EQ(51000, own->volume_max);
    EXPECT_FALSE(own->get_formats);

    EXPECT_FALSE(acodec_io_create_THAT5263(nullptr, spi_, 0, nullptr, nullptr));
    // Kept in an Io because a refused create makes no wrapper that could take the parent over.
    Io adc(acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320));
    EXPECT_FALSE(acodec_io_create_THAT5263(adc.get(), nullptr, 0, nullptr, nullptr));
}

// A type with a name and every slot null, to stand for a parent that can do nothing.
acodec_io_type bareType()
{
    acodec_io_type t{};
    t.name = "BARE";
    return t;
}
const acodec_io_type kBareType = bareType();

TEST_F(That5263, EverythingElseGoesToTheAdcWithTheSlotsItHas)
{
    Io io = preamp();
    const acodec_io_type* t = io->type;
    // Optional slots of the wrapper follow the parent, so a caller can tell from a null slot that
    // the ADC lacks the feature.
    EXPECT_TRUE(t->init && t->get_formats && t->set_format && t->set_input && t->set_volume);
    EXPECT_TRUE(t->set_mute && t->control_ids && t->control_info && t->control_get && t->control_set);
    EXPECT_FALSE(t->get_jack_state || t->detect_mode) << "the TLV320 has neither";

    // The slot is filled, but the TLV320 io has no format list to give, hence -EFAULT.
    EXPECT_EQ(-14, acodec_io_get_formats(io.get(), nullptr));
    aformat f{ 2, 44100, 3 };
    EXPECT_EQ(0, acodec_io_set_format(io.get(), &f));
    EXPECT_EQ(44100u, tlv320_model_adc_rate(adc_));
    EXPECT_EQ(0, acodec_io_set_input(io.get(), 1)); // Microphone
    EXPECT_EQ(0x80, tlv320_model_reg(adc_, 0, 25));
    EXPECT_EQ(0, acodec_io_set_mute(io.get(), 1, 1));
    EXPECT_EQ(0x80, tlv320_model_reg(adc_, 0, 16) & 0x80) << "the mute is the ADC's";
    EXPECT_STREQ("DCFilter Capture Switch", acodec_io_control_ids(io.get())[0]);
    EXPECT_EQ(0, acodec_io_control_set(io.get(), 0, 0));
    EXPECT_EQ(0, tlv320_model_reg(adc_, 0, 12));

    // Over a parent without those slots.
    acodec_io* parent = static_cast<acodec_io*>(kslcom_malloc(sizeof(acodec_io)));
    *parent = acodec_io{ &kBareType, board_, 0x30, 0, [](acodec_io* p) { kslcom_free(p); } };
    Io thin(acodec_io_create_THAT5263(parent, spi_, 0, nullptr, nullptr));
    t = thin->type;
    EXPECT_FALSE(t->set_mute || t->control_ids || t->control_info || t->control_get || t->control_set ||
                 t->get_jack_state || t->detect_mode);
    // The slots the wrapper always has must cope with a parent without them: a format fails with
    // -EFAULT, input 0 is accepted as the only one, and other inputs get -EINVAL.
    EXPECT_EQ(-14, acodec_io_set_format(thin.get(), &f));
    EXPECT_EQ(0, acodec_io_set_input(thin.get(), 0));
    EXPECT_EQ(-22, acodec_io_set_input(thin.get(), 1));
    EXPECT_EQ(-22, acodec_io_set_mute(thin.get(), 0, 1));
    // 6000 / 3000 = 2, and the missing volume slot of the parent is not an error.
    EXPECT_EQ(0, acodec_io_set_volume(thin.get(), 0, 6000)) << "only the preamplifier";
    EXPECT_EQ(2, that5263_model_gain(pre_, 0));
}

TEST_F(That5263, VolumeThroughTheLockedCodecReachesBothChips)
{
    acodec_desc* desc = nullptr;
    acodec_io* adc = acodec_io_create_TLV320(board_, kAddr, &ainputs_tlv320_bo);
    // Ownership moves up the chain: the wrapper takes the ADC io and the codec takes the wrapper,
    // so one free at the end releases them all.
    acodec_io* pre = acodec_io_create_THAT5263(adc, spi_, 0, &acodec_tlv320, &desc);
    acodec* codec = acodec_default_create_locked(nullptr, pre, &ainputs_tlv320_bo, desc);
    ASSERT_TRUE(codec);
    ksim_clock_set_rate(100);
    EXPECT_EQ(0, acodec_io_init(codec->io));
    ksim_clock_set_rate(1);
    EXPECT_EQ(0, acodec_io_set_volume(codec->io, 0, 27000));
    EXPECT_EQ(9, that5263_model_gain(pre_, 0));
    // 54000 is 3000 over the preamplifier's range, which leaves 6 steps for the ADC's right gain
    // register.
    EXPECT_EQ(0, acodec_io_set_volume(codec->io, 1, 54000));
    EXPECT_EQ(17, that5263_model_gain(pre_, 1));
    EXPECT_EQ(6, tlv320_model_reg(adc_, 0, 16));
    aformat f{ 2, 48000, 3 };
    EXPECT_EQ(1, acodec_supports_format(codec, &f));
    codec->free(codec);
}

} // namespace
