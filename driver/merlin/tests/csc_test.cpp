// The FPGA colour-space converter: output classes of the FPGA formats, the
// matrix chosen for each input colour space and output class, its words as
// the converter receives them over I2C; and the 4K downscaler: the mode it
// reduces, the flag it leaves in the parameters, the registers it programs.
#include "gen2_fixture.h"

#include <merlin/csc.h>
#include <merlin/fpga.h>
#include <merlin/vgrabber.h>

#include <cstring>
#include <string>

namespace {

// Checks the converter and scaler at two levels. The functions that pick a class, matrix or mode
// are called directly, while those that program hardware run under the board's io lock against a
// simulated FPGA, whose registers and received bytes are then read back. Tests that look for a log
// line raise the global log level first and put it back afterwards.
class Csc : public KsimTest {};

TEST_F(Csc, OutputClassOfTheFpgaFormats)
{
    ksim_printk_clear();
    // Indexed by grab format. Class 1 formats (0-4, 11) are the ones the matrix test pairs with
    // its rgb names and class 2 (6-10, 12) with its yuv names; 0 means refused and logged. Format
    // 0x3C must give 2, like 12.
    const uint32_t expected[16] = { 1, 1, 1, 1, 1, 0, 2, 2, 2, 2, 2, 1, 2, 0, 0, 0 };
    // The level is global to the process. Only EXPECT checks follow, so the restore is reached; a
    // failing ASSERT would return early and leave it at 3.
    int saved = kslcom_log_level;
    kslcom_log_level = 3;
    for (uint32_t f = 0; f < 16; f++) {
        // Cleared per format, or the line logged for 5 would still be found when 6 is checked.
        ksim_printk_clear();
        EXPECT_EQ(expected[f], fpga_get_grabformat_colorspace(f)) << f;
        EXPECT_EQ(expected[f] == 0, logged("grabformat_colorspace: unexpected grab format")) << f;
        EXPECT_EQ(expected[f], fpga_get_grabformat_colorspace(f | 0x30)) << "only the low four bits count";
    }
    kslcom_log_level = saved;
}

TEST_F(Csc, MatrixForEveryInputAndOutput)
{
    // Indexed by input colour space. Input 1 shows the split: format 6 needs a conversion from
    // RGB, format 0 gets the identity.
    const char* yuv[7] = { "identity",
                           "RGB to YPbPr 709",
                           "identity",
                           "YPbPr709(Clamp)->YPbPr709(Full)",
                           "YPbPr 601 to YPbPr 709",
                           "YPbPr601(Clamp)->YPbPr709(Full)",
                           "RGB(Clamp)->YCrCb709(Full)" };
    const char* rgb[7] = { "identity",
                           "identity",
                           "YPbPr 709 to RGB",
                           "YPbPr709(Clamp)->RGB",
                           "YPbPr 601 to RGB",
                           "YPbPr601(Clamp)->RGB",
                           "RGB(Clamp)->RGB" };
    for (uint32_t cs = 0; cs < 7; cs++) {
        for (uint32_t f : { 6u, 7u, 8u, 9u, 10u, 12u })
            EXPECT_STREQ(yuv[cs], fpga_pcsc_matrix_name(fpga_pcsc_matrix_select(cs, f))) << cs << " " << f;
        for (uint32_t f : { 0u, 1u, 2u, 3u, 4u, 11u })
            EXPECT_STREQ(rgb[cs], fpga_pcsc_matrix_name(fpga_pcsc_matrix_select(cs, f))) << cs << " " << f;
    }
    // An unknown input falls back to the identity, whereas an unexpected format yields null, which
    // the name lookup passes through as null.
    EXPECT_STREQ("identity", fpga_pcsc_matrix_name(fpga_pcsc_matrix_select(9, 7))) << "an unknown input";
    int saved = kslcom_log_level;
    kslcom_log_level = 3;
    ksim_printk_clear();
    EXPECT_EQ(nullptr, fpga_pcsc_matrix_select(1, 5));
    EXPECT_TRUE(logged("CSC: unexpected grab format 0x5"));
    kslcom_log_level = saved;
    EXPECT_EQ(nullptr, fpga_pcsc_matrix_name(nullptr));
}

// The converter's words, as the table of matrices gives them.
struct MatrixWords {
    const pcsc_matrix* m;
    int32_t words[12];
};
// Nine coefficients row by row, then three offsets, in fixed point where the identity shows 32768
// to be 1.0. In RGB_clamp_to_RGB an input of 16 gives 16 * 38154 - 610468 = -4, about 0, and 235
// gives 8355722 / 32768, about 255.
const MatrixWords kMatrices[] = {
    { &pcsc_matrix_identity, { 32768, 0, 0, 0, 32768, 0, 0, 0, 32768, 0, 0, 0 } },
    { &pcsc_matrix_RGB_to_YPbPr_709_full,
      { 16744, -15208, -1544, 6976, 23432, 2360, -3832, -12912, 16744, 4194304, 0, 4194304 } },
    { &pcsc_matrix_YPbPr_709_clamp_to_YPbPr_709_full,
      { 37470, 0, 0, 0, 38154, 0, 0, 0, 37470, -601883, -610468, -601883 } },
    { &pcsc_matrix_YPbPr_601_to_YPbPr_709_full,
      { 33600, 0, 2464, -6816, 32768, -3776, 3760, 0, 33376, -417792, 1351680, -557056 } },
    { &pcsc_matrix_YPbPr_601_clamp_to_YPbPr_709_full,
      { 38413, -9, 2786, -7783, 38155, -4344, 4273, 9, 38161, -1079247, 941555, -1237681 } },
    { &pcsc_matrix_RGB_clamp_to_YPbPr709_full,
      { 19496, -17708, -1798, 8122, 27283, 2747, -4462, -15035, 19496, 4194304, -610468, 4194304 } },
    { &pcsc_matrix_YPbPr_709_full_to_RGB,
      { 50464, 32768, 0, -15040, 32768, -6000, 0, 32768, 59504, -6459392, 2691072, -7618560 } },
    { &pcsc_matrix_YPbPr_709_clamp_to_RGB,
      { 57720, 38168, 39, -17181, 38150, -6865, -39, 38153, 68043, -8004043, 2467364, -9315124 } },
    { &pcsc_matrix_YPbPr_601_full_to_RGB,
      { 44928, 32768, 0, -22880, 32768, -11008, 0, 32768, 56752, -5750784, 4337664, -7266304 } },
    { &pcsc_matrix_YPbPr_601_clamp_to_RGB,
      { 51393, 38155, -12, -26178, 38151, -12613, -61, 38171, 64956, -7187334, 4354539, -8917156 } },
    { &pcsc_matrix_RGB_clamp_to_RGB, { 38154, 0, 0, 0, 38154, 0, 0, 0, 38154, -610468, -610468, -610468 } },
};

class CscOnCard : public Gen2Test {};

TEST_F(CscOnCard, MatricesReachTheConverterAsLittleEndianWords)
{
    long loads = gen2fpga_csc_loads(fpga_);
    for (auto& e : kMatrices) {
        ASSERT_EQ(PCSC_BYTES, underIoLock(board_, [&] { return fpga_pcsc_matrix_apply(board_, e.m); }))
            << e.m->name;
        uint8_t got[GEN2FPGA_CSC_BYTES];
        gen2fpga_csc(fpga_, got);
        for (int i = 0; i < 12; i++) {
            // The top byte is widened before its shift, since shifting an int by 24 could reach
            // the sign bit. Bytes F8 F9 FF FF make 0xFFFFF9F8, which is -1544 as int32_t.
            uint32_t w = got[4 * i] | got[4 * i + 1] << 8 | got[4 * i + 2] << 16 | uint32_t(got[4 * i + 3]) << 24;
            EXPECT_EQ(e.words[i], int32_t(w)) << e.m->name << " word " << i;
        }
    }
    // 11 is the number of entries in kMatrices; a new entry must raise it.
    EXPECT_EQ(loads + 11, gen2fpga_csc_loads(fpga_)) << "each in one transfer";
    EXPECT_EQ(-EINVAL, fpga_pcsc_matrix_apply(board_, nullptr));
}

// ---- the 4K scaler

class Scaler4k : public Gen2Test {
protected:
    const Gen2Family& family() const override { return kKite; }
    bool scaler4k() const override { return true; }
    // Programs the scaler from parameters of a measured source.
    int program(uint16_t w, uint16_t h, bool downscale)
    {
        vga_params p{};
        p.source_width = w;
        p.source_height = h;
        // The same bit that update_params sets and clears in the mode test below.
        p.output_flags = downscale ? 0x20 : 0;
        return underIoLock(board_, [&] {
            // The scaler gets a byte pointer 14 bytes into vga_params, so a change to that
            // struct's layout changes what it reads.
            return fpga_scaler_io_setparameters(board_, reinterpret_cast<const uint8_t*>(&p) + 14);
        });
    }
    // Low byte at reg, high byte at the next: 1920 is 0x80 then 0x07.
    uint32_t reg16(uint8_t reg) { return gen2fpga_reg(fpga_, reg) | gen2fpga_reg(fpga_, uint8_t(reg + 1)) << 8; }
};

TEST_F(Scaler4k, DownscalingProgramsFactorsAndTheOutputSize)
{
    // The factors lie just under input / output * 8192: 1600 / 1920 gives 6826.7 against 6825. The
    // control bits are 0 when neither side is below 1920x1080, 1 when just the width is and 3 when
    // both are.
    struct {
        uint16_t w, h;
        uint32_t hf, vf;
        uint8_t control_bits;
    } cases[] = {
        { 3840, 2160, 16379, 16376, 0 },
        { 1280, 720, 5459, 5443, 3 },
        { 1920, 1200, 8187, 9087, 0 },
        { 1600, 2160, 6825, 16376, 1 },
    };
    // The A must survive and the 5 must be replaced, so the first case has to leave 0xA0.
    gen2fpga_set_reg(fpga_, 0x67, 0xA5);
    for (auto& c : cases) {
        ASSERT_EQ(0, program(c.w, c.h, true)) << c.w << "x" << c.h;
        EXPECT_EQ(c.hf, reg16(0x63)) << c.w << "x" << c.h;
        EXPECT_EQ(c.vf, reg16(0x65)) << c.w << "x" << c.h;
        EXPECT_EQ(0xA0 | c.control_bits, gen2fpga_reg(fpga_, 0x67)) << "high bits kept";
        EXPECT_EQ(c.w, reg16(0x5B));
        EXPECT_EQ(c.h, reg16(0x5D));
        EXPECT_EQ(1920u, reg16(0x5F));
        EXPECT_EQ(1080u, reg16(0x61));
    }
    // Must repeat the last case of the loop, whose control value is still in the register.
    long w = gen2fpga_reg_writes(fpga_, 0x67);
    ASSERT_EQ(0, program(1600, 2160, true));
    EXPECT_EQ(w, gen2fpga_reg_writes(fpga_, 0x67)) << "the control written only when it changes";
}

TEST_F(Scaler4k, WithoutDownscalingTheOutputIsTheInput)
{
    // The low four bits go from 1 to D while the high 3 stays. The second size then needs the same
    // control value, so just the size registers change.
    gen2fpga_set_reg(fpga_, 0x67, 0x31);
    ASSERT_EQ(0, program(3840, 2160, false));
    EXPECT_EQ(0x3D, gen2fpga_reg(fpga_, 0x67));
    EXPECT_EQ(3840u, reg16(0x5F));
    EXPECT_EQ(2160u, reg16(0x61));
    long w = gen2fpga_reg_writes(fpga_, 0x67);
    ASSERT_EQ(0, program(1280, 720, false));
    EXPECT_EQ(w, gen2fpga_reg_writes(fpga_, 0x67));
    EXPECT_EQ(1280u, reg16(0x5B));
    EXPECT_EQ(720u, reg16(0x61));
}

TEST(Scaler4kMode, OnlyAModeAboveBothLimitsIsReduced)
{
    fpga_scaler* s = fpga_scaler_4k_create();
    ASSERT_NE(nullptr, s);
    vgrabber g{};
    struct {
        uint32_t downscale;
        int32_t w, h;
        // Reduction needs the grabber's setting and both sides over the limit: 1921x1081 is
        // reduced, but 1920x2160 is not.
        int reduced;
    } cases[] = {
        { 1, 3840, 2160, 1 }, { 0, 3840, 2160, 0 }, { 1, 1920, 2160, 0 }, { 1, 3840, 1080, 0 }, { 1, 1921, 1081, 1 },
    };
    for (auto& c : cases) {
        g.downscale_mode = c.downscale;
        fpga_scaler_mode m{ c.w, c.h, 300 };
        EXPECT_EQ(c.reduced, s->type->adjust_mode(s, &g, &m)) << c.w << "x" << c.h;
        EXPECT_EQ(c.reduced ? 1920 : c.w, m.width);
        EXPECT_EQ(c.reduced ? 1080 : c.h, m.height);
        EXPECT_EQ(300, m.frequency);
    }
    EXPECT_EQ(0, s->type->adjust_mode(s, nullptr, nullptr)) << "no grabber, no setting";
    vga_params p{};
    // An unrelated bit, there to show that just 0x20 is switched: 0x04 becomes 0x24 and then 0x04
    // again.
    p.output_flags = 0x04;
    s->type->update_params(s, &g, 1, &p);
    EXPECT_EQ(0x24, p.output_flags);
    s->type->update_params(s, &g, 0, &p);
    EXPECT_EQ(0x04, p.output_flags);
    s->free(s);
}

} // namespace
