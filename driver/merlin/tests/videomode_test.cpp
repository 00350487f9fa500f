// The video-mode table and its CVT rows against the timing generator and an
// exact CVT reference; matching measured timings with tolerances, the
// filters and the CVT fall-back; the capture parameters of a mode; digital
// inputs; replacing rows; clock settings.
#include "ksim_gtest.h"

#include <merlin/adc.h>
#include <merlin/log.h>
#include <merlin/vgrabber.h>
#include <merlin/videomode.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The rows the table marks CVT: row, S standard / R reduced / I interlaced
// standard blanking, nominal rate (the frame rate when interlaced) and the
// refresh the table lists.
struct CvtRow {
    int row;
    char kind;
    int hz;
    // In thousandths of a hertz. For the interlaced row it is the field rate, about twice hz: row
    // 9 lists 119502 against a nominal 60.
    uint32_t refresh;
};
const CvtRow kCvtRows[] = {
    { 9, 'I', 60, 119502 }, { 15, 'S', 60, 59810 }, { 16, 'R', 60, 59910 }, { 17, 'S', 75, 74934 },
    { 18, 'S', 85, 84880 }, { 23, 'S', 50, 49673 }, { 31, 'S', 50, 49811 }, { 32, 'S', 60, 59899 },
    { 33, 'S', 75, 74803 }, { 34, 'S', 85, 84746 }, { 35, 'S', 50, 49916 }, { 38, 'S', 60, 59861 },
    { 39, 'R', 60, 59837 }, { 44, 'S', 90, 89850 }, { 45, 'S', 50, 49827 }, { 46, 'S', 60, 59855 },
    { 47, 'R', 60, 59979 }, { 48, 'S', 75, 74777 }, { 49, 'S', 85, 84846 }, { 51, 'S', 50, 49980 },
    { 53, 'S', 60, 59920 }, { 54, 'R', 60, 59870 }, { 56, 'S', 72, 71881 }, { 61, 'S', 60, 59959 },
    { 64, 'S', 85, 84790 }, { 67, 'S', 60, 59887 }, { 68, 'R', 60, 59901 }, { 69, 'S', 75, 74984 },
    { 70, 'S', 85, 84842 }, { 71, 'S', 60, 59870 }, { 72, 'S', 75, 74893 }, { 74, 'S', 60, 59799 },
    { 76, 'S', 60, 59946 }, { 77, 'R', 60, 59978 }, { 80, 'S', 50, 49838 }, { 82, 'R', 60, 59957 },
    { 85, 'S', 70, 69834 }, { 86, 'S', 72, 71932 }, { 93, 'S', 60, 59836 }, { 94, 'S', 60, 59978 },
    { 95, 'S', 75, 74867 }, { 96, 'S', 85, 84960 }, { 97, 'S', 60, 59954 }, { 98, 'R', 60, 59883 },
    { 111, 'S', 50, 49929 }, { 112, 'R', 60, 59934 }, { 113, 'R', 60, 59934 }, { 115, 'S', 60, 59963 },
    { 116, 'S', 75, 74906 }, { 117, 'S', 85, 84884 }, { 119, 'R', 60, 59924 }, { 124, 'R', 60, 59950 },
    { 125, 'S', 60, 59885 }, { 126, 'S', 70, 69903 }, { 127, 'S', 75, 74930 }, { 128, 'S', 85, 84932 },
    { 129, 'S', 60, 59954 }, { 130, 'S', 70, 69980 }, { 131, 'S', 72, 71942 }, { 132, 'S', 75, 74959 },
    { 133, 'S', 85, 84943 }, { 134, 'R', 60, 59971 }, { 135, 'S', 60, 59981 }, { 136, 'R', 60, 59972 },
};

// CVT 1.1 in exact rational arithmetic (the same formulas, every quantity a
// fraction of whole numbers), with a note when a floored quantity lies so
// close to a step that 32.32 fixed point may land on the other side.
struct Exact {
    videomode mode{};
    // Set once any noted division lands near a step and never cleared again, so one close call
    // marks the whole mode.
    bool nearStep = false;
};

using u128 = unsigned __int128;

// The quotient of a floored division, and whether the division fell close to a whole number on
// either side.
struct Floor {
    uint64_t q;
    bool near;
};

// The distance d / b to the nearest whole number is compared with a / b scaled by 2^-20, so the
// margin is relative to the quotient. An exact division of a nonzero a has d = 0 and counts as
// near. b must not be zero.
Floor floorDiv(u128 a, u128 b)
{
    // The nearest step can lie below or above, so the smaller of r and b - r counts.
    u128 r = a % b, d = r < b - r ? r : b - r;
    return { uint64_t(a / b), (d << 20) < a };
}

// The width for a ratio is rounded down to 8 pixels before comparing, so 1360x768 counts as 16:9:
// 768 * 16 / 9 = 1365, down to 1360. 1366 equals no rounded width and gets 10.
int aspectVsync(int w, int h)
{
    // Ratio numerator, denominator and the vertical sync lines that code for it. The first match
    // wins.
    const int r[][3] = { { 4, 3, 4 }, { 16, 9, 5 }, { 16, 10, 6 }, { 5, 4, 7 }, { 15, 9, 7 } };
    for (auto& a : r)
        if (h * a[0] / a[1] / 8 * 8 == w)
            return a[2];
    return 10;
}

// Takes the frame rate in mHz and builds the mode from scaled integers, flooring only where CVT
// itself floors. For 1024x768 at 60000 with standard blanking it gives 1328 pixels by 798 lines, a
// 63.5 MHz clock and 59920 mHz, which is row 53.
Exact exactCvt(int w, int h, int refresh, bool il, bool rb)
{
    Exact e;
    // From here on the work is per field: m is the field rate, twice the frame rate when
    // interlaced, and vl the lines of one field. hr is the width in whole 8-pixel cells, while the
    // mode keeps w as given.
    uint64_t m = uint64_t(refresh) * (il ? 2 : 1), hr = w / 8 * 8, vl = il ? h / 2 : h;
    uint64_t vs = aspectVsync(w, h), tp, tv2, k, vbp;
    // Every floored quantity passes through here, so its closeness to a step is recorded as it is
    // used.
    auto note = [&](Floor f) {
        e.nearStep |= f.near;
        return f.q;
    };
    if (!rb) {
        // Line counts are doubled so the half line of an interlaced field stays whole. n stands
        // for the field time less 550 microseconds, scaled by m, which makes the estimated line
        // time 2n / (m * l2) microseconds.
        uint64_t l2 = 2 * (vl + 3) + il, n = 1000000000ull - 550 * m;
        // Lines needed to cover 550 microseconds of sync and back porch, plus one. For 1024x768 at
        // 60000: n = 967000000, l2 = 1542, the quotient is 26.3, so sbp = 27 and the back porch 27
        // - 4 = 23.
        uint64_t sbp = note(floorDiv(u128(550) * m * l2, u128(2) * n)) + 1;
        // The back porch never gets shorter than 6 lines.
        if (sbp < vs + 6)
            sbp = vs + 6;
        vbp = sbp - vs;
        tv2 = 2 * (vl + sbp + 3) + il;
        // duty cycle dn / dd per cent, at least 20
        u128 dd = u128(10) * m * l2, dn = u128(300) * m * l2;
        // Compared before subtracting because the values are unsigned: with dn below 6n the
        // difference would wrap round to a huge duty cycle.
        if (dn < u128(6) * n + 20 * dd) {
            dn = 20;
            dd = 1;
        } else {
            dn -= u128(6) * n;
        }
        // Blanking is the duty cycle's share of the whole line, floored to 16 pixels so that both
        // halves are whole cells. In the 1024x768 example the duty cycle is about 23.7 per cent,
        // the quotient 19.9 and the blanking 19 * 16 = 304.
        uint64_t hblank = note(floorDiv(hr * dn, (100 * dd - dn) * 16)) * 16;
        tp = hr + hblank;
        // The pixel clock in steps of 0.25 MHz, rounded down. The example gives 254, that is 63.5
        // MHz.
        k = note(floorDiv(u128(2) * tp * m * l2, n));
        // The sync is 8 per cent of the line in whole cells: 1328 / 100 * 8 = 104. The integer
        // division has to come first to get the rounding down.
        e.mode.hsync = uint16_t(tp / 100 * 8);
        e.mode.hbp = uint16_t(hblank / 2);
        // The back porch takes half the blanking and the front porch what is left beside the sync:
        // 304 - 104 - 152 = 48.
        e.mode.hfp = uint16_t(hblank - e.mode.hsync - e.mode.hbp);
    } else {
        uint64_t n = 1000000000ull - 460 * m;
        // With reduced blanking the vertical blanking has to last 460 microseconds, counted in
        // lines and rounded up by the added one.
        uint64_t vbi = note(floorDiv(u128(460) * m * vl, n)) + 1;
        // The floor is the front porch of 3, the sync and a back porch of 6, which also keeps the
        // subtraction below from wrapping.
        if (vbi < 3 + vs + 6)
            vbi = 3 + vs + 6;
        vbp = vbi - 3 - vs;
        tv2 = 2 * (vl + vbi) + il;
        // Reduced blanking has a fixed 160 pixels, split into the 48, 32 and 80 set below.
        tp = hr + 160;
        // The clock follows from the wanted rate and the full totals here, not from an estimated
        // line time. tv2 holds doubled lines, hence the doubled divisor.
        k = note(floorDiv(u128(m) * tv2 * tp * 4, 2000000000ull));
        e.mode.hfp = 48;
        e.mode.hsync = 32;
        e.mode.hbp = 80;
    }
    // The rate is worked back from the floored clock, so it falls a little short of the nominal
    // one: 63.5 MHz over 1328 * 798 is 59920 mHz.
    u128 num = u128(k) * 250000 * 1000 * 2, den = u128(tp) * tv2;
    // Both branches round to the nearest. The interlaced one rounds the frame rate first and then
    // doubles it, so an interlaced refresh is always even.
    e.mode.refresh = il ? uint32_t(2 * ((num + den) / (2 * den))) : uint32_t((2 * num + den) / (2 * den));
    e.mode.width = uint16_t(w);
    e.mode.height = uint16_t(h);
    // An interlaced mode lists 4 lines, while tv2 above counts three and a half for the field.
    e.mode.vfp = il ? 4 : 3;
    e.mode.vsync = uint16_t(vs);
    e.mode.vbp = uint16_t(vbp);
    // The blankings differ in one polarity bit: 0x40, horizontal positive, for reduced and 0x80,
    // vertical positive, for standard. 0x20 marks interlaced.
    e.mode.flags = (rb ? 0x43u : 0x83u) | (il ? 0x20u : 0);
    return e;
}

// Renders every field of an entry, so that one string comparison checks a whole mode and a failure
// shows it readably.
std::string str(const videomode& m)
{
    char b[160];
    snprintf(b, sizeof b, "%ux%u %u mHz h %u/%u/%u v %u/%u/%u flags 0x%X", m.width, m.height, m.refresh, m.hfp,
             m.hsync, m.hbp, m.vfp, m.vsync, m.vbp, m.flags);
    return b;
}

// Flags are left out on purpose: the table's flags can differ from the generated ones for equal
// timings, as in rows 31 and 113, so callers check flags themselves.
bool sameTimings(const videomode& a, const videomode& b)
{
    return a.refresh == b.refresh && a.width == b.width && a.height == b.height && a.hfp == b.hfp &&
           a.hsync == b.hsync && a.hbp == b.hbp && a.vfp == b.vfp && a.vsync == b.vsync && a.vbp == b.vbp;
}

// Takes the frame rate in mHz, also for interlaced modes. A generator result other than 1 is
// recorded as a failure but does not stop the caller, which then goes on with whatever m holds.
videomode cvt(int w, int h, int refresh, bool il, bool rb)
{
    cvt_candidate c{ w, h, refresh };
    videomode m{};
    EXPECT_EQ(1, kslcom_cvt(&c, il, rb, &m));
    return m;
}

TEST(ModeTable, HasItsRowsWithEmptyOnesFirst)
{
    uint32_t count = 0;
    const videomode* t = VESA_get_vesamodes_table(&count);
    // Fatal, since the checks below index fixed rows up to 109 and loop up to count.
    ASSERT_EQ(137u, count);
    // These layout checks run at compile time, so a field added or resized stops the build.
    static_assert(sizeof(videomode) == 24, "the entry's layout");
    static_assert(sizeof(vga_params) == 199, "the parameter record's layout");
    static_assert(offsetof(vga_params, mode) == 103, "the mode entry inside the record");
    const videomode zero{};
    // The tests further down use rows 0 to 3 of their copy as free slots, which relies on these
    // rows being empty.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(0, memcmp(&zero, &t[i], sizeof zero)) << "row " << i;
    // Fixed rows as the table gives them.
    EXPECT_EQ("640x480 59940 mHz h 16/96/48 v 10/2/33 flags 0x3", str(t[26]));
    EXPECT_EQ("1360x1024 77670 mHz h 64/154/310 v 4/4/20 flags 0xA3", str(t[8]));
    EXPECT_EQ("1920x1080 59942 mHz h 88/44/148 v 2/5/15 flags 0xA3", str(t[109]));
    for (uint32_t i = 8; i < count; i++)
        EXPECT_EQ(3u, t[i].flags & 3) << "row " << i << " is usable for matching";
}

TEST(ModeTable, CvtRowsAreWhatTheTimingGeneratorGives)
{
    const videomode* t = VESA_get_vesamodes_table(nullptr);
    for (const CvtRow& r : kCvtRows) {
        const videomode& row = t[r.row];
        bool il = r.kind == 'I', rb = r.kind == 'R';
        // The nominal rate goes in, not the listed one: the listed refresh is the result after the
        // clock has been rounded down.
        videomode g = cvt(row.width, row.height, r.hz * 1000, il, rb);
        EXPECT_TRUE(sameTimings(g, row)) << "row " << r.row << ": " << str(row) << " generated " << str(g);
        EXPECT_EQ(r.refresh, row.refresh) << "row " << r.row;
        EXPECT_EQ((rb ? 0x43u : 0x83u) | (il ? 0x20u : 0), g.flags) << "row " << r.row;
        // nearStep is not consulted here, so a table row has to equal the exact result even where
        // a quotient lies close to a step.
        Exact e = exactCvt(row.width, row.height, r.hz * 1000, il, rb);
        EXPECT_TRUE(sameTimings(e.mode, row)) << "row " << r.row << " exact CVT " << str(e.mode);
    }
    // The table's flags rule where they differ from the generator's.
    EXPECT_EQ(0x03u, t[31].flags);
    EXPECT_EQ(0x83u, t[113].flags);
}

// The generator against exact CVT over heights 200 to 2048 in five aspect
// ratios, at common and random rates, both blankings, progressive and
// interlaced: the same timings unless a rounded quantity sits within 2^-20
// of a step, where fixed point may take the other side.
TEST(Cvt, AgreesWithExactCvtExceptAtKnifeEdges)
{
    const int ratios[][2] = { { 4, 3 }, { 5, 4 }, { 16, 9 }, { 16, 10 }, { 15, 9 } };
    // A fixed seed keeps the random rates the same on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    int cases = 0, edges = 0;
    for (int h = 200; h <= 2048; h += 2)
        for (auto& r : ratios) {
            // Heights that give no whole width are skipped: 16:9 at 200 lines would be 355.6
            // pixels wide, at 216 it is 384.
            if (r[0] * h % r[1])
                continue;
            seed = seed * 1103515245u + 12345u;
            // The last rate is pseudo-random, from 23000 to 120999 mHz, and changes with each size
            // tested.
            for (int mhz : { 50000, 59940, 60000, 75000, 85000, int(23000 + (seed >> 8) % 98000) })
                for (bool rb : { false, true })
                    for (bool il : { false, true }) {
                        // Both generators expect the frame rate, so halving it keeps the field
                        // rate of an interlaced case near mhz.
                        int w = r[0] * h / r[1], refresh = il ? mhz / 2 : mhz;
                        videomode g = cvt(w, h, refresh, il, rb);
                        Exact e = exactCvt(w, h, refresh, il, rb);
                        cases++;
                        if (sameTimings(g, e.mode) && g.flags == e.mode.flags)
                            continue;
                        // Counts real disagreements only; a case near a step on which both sides
                        // agree does not get here.
                        edges++;
                        EXPECT_TRUE(e.nearStep) << w << "x" << h << " " << refresh << " mHz" << (rb ? " RB" : "")
                                                << (il ? " interlaced" : "") << ": " << str(g) << ", exact "
                                                << str(e.mode);
                    }
        }
    // Guards against the skipping above leaving too little to test: 1366 sizes with 6 rates and 4
    // variants make 32784 cases.
    EXPECT_GT(cases, 30000);
    // Keeps the knife-edge excuse rare, so a generator that drifts cannot hide behind nearStep.
    EXPECT_LT(edges, 10);
}

TEST(Cvt, CodesTheAspectRatioInTheVerticalSync)
{
    struct {
        int w, h, vsync;
    } cases[] = {
        { 1024, 768, 4 }, { 1920, 1080, 5 }, { 1360, 768, 5 }, { 1280, 800, 6 }, { 1280, 1024, 7 },
        { 1280, 768, 7 }, { 1366, 768, 10 }, { 720, 480, 10 },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.vsync, cvt(c.w, c.h, 60000, false, false).vsync) << c.w << "x" << c.h;
}

// ---- matching

class Modes : public KsimTest {
protected:
    void SetUp() override
    {
        KsimTest::SetUp();
        uint32_t n;
        const videomode* t = VESA_get_vesamodes_table(&n);
        // Tests edit rows, so each works on its own copy. g_.modes points into this vector, which
        // therefore must not be resized afterwards.
        table_.assign(t, t + n);
        g_.modes = table_.data();
        g_.mode_count = n;
        p_.hsync_threshold = 128;
        p_.vsync_threshold = 128;
        // The log level is a global shared with other tests, so it is saved here and put back in
        // TearDown.
        level_ = kslcom_log_level;
        kslcom_log_level = 3;
    }
    void TearDown() override
    {
        kslcom_log_level = level_;
        KsimTest::TearDown();
    }
    // Turns a matched entry into its row number by pointer distance, so the pointer must come from
    // table_. Null becomes -1.
    int rowOf(const videomode* m) const { return m ? int(m - table_.data()) : -1; }
    int match(int lines, int vfreq, int il, int hpol, int vpol, int vsw, int wide = 0)
    {
        return rowOf(VESA_find_match(&g_, lines, vfreq, il, hpol, vpol, vsw, wide));
    }

    std::vector<videomode> table_;
    vgrabber g_{};
    vga_params p_{};
    int level_ = 2;
};

// Lines per field and vertical frequency as an analog front end counts
// them, and the row each one matches (-1: none within the score limit).
TEST_F(Modes, MeasuredTimingsMatchTheirRowWithinTolerance)
{
    struct {
        const char* what;
        // vfreq is in tenths of a hertz, il is 1 for progressive and 2 for interlaced, and vsw is
        // the sync width in lines with 0 for unknown. Row 26 has 480 + 10 + 2 + 33 = 525 lines,
        // and its inverted pulse measures 525 - 2 = 523.
        int lines, vfreq, il, hpol, vpol, vsw, wide;
        int row;
    } cases[] = {
        { "640x480@59.94, both syncs negative", 525, 599, 1, 0, 0, 2, 0, 26 },
        { "the same a line and a tenth off", 526, 600, 1, 0, 0, 2, 0, 26 },
        { "the same with its sync width unknown", 525, 599, 1, 0, 0, 0, 0, 26 },
        { "the inverted sync pulse", 525, 599, 1, 0, 0, 523, 0, 26 },
        { "a sync width too long to be one", 525, 599, 1, 0, 0, 480, 0, 26 },
        { "800x600@60.3, equal polarities: polarity bits not compared", 628, 603, 1, 0, 0, 4, 0, 37 },
        { "1280x1024@60.02, both positive", 1066, 600, 1, 1, 1, 3, 0, 81 },
        { "the same, horizontal positive only: rows with 0x40 alone", 1066, 600, 1, 1, 0, 3, 0, 82 },
        { "1280x1024 reduced blanking, sync width 7", 1054, 600, 1, 1, 0, 7, 0, 82 },
        { "1920x1080i@59.94 fields: the earlier of two equal rows", 562, 599, 2, 1, 1, 5, 0, 109 },
        { "an interlaced measurement passes over the progressive row 26", 525, 599, 2, 0, 0, 2, 0, -1 },
        { "NTSC fields", 263, 599, 2, 0, 0, 0, 0, 12 },
        { "1024x768@60 CVT, vertical positive", 798, 599, 1, 0, 1, 4, 0, 53 },
        { "nothing near", 2000, 300, 1, 0, 0, 0, 0, -1 },
        { "too few lines for any row", 90, 600, 1, 0, 0, 0, 0, -1 },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.row, match(c.lines, c.vfreq, c.il, c.hpol, c.vpol, c.vsw, c.wide)) << c.what;
    EXPECT_TRUE(logged("invalid vsync_width 45")) << "525 - 480 lines, still too long";
}

TEST_F(Modes, EmptyAndDigitalRowsNeverMatch)
{
    // Three entries now carry the exact timings of row 26 and none has both low flag bits set, so
    // a match on any of them would show the filter failing.
    videomode digital = table_[26], empty = table_[26];
    digital.flags = 0x01;
    empty.flags = 0;
    table_[0] = digital;
    table_[1] = empty;
    table_[26].flags = 0x01;
    EXPECT_EQ(101, match(525, 599, 1, 0, 0, 2)) << "720x480, the next best";
    // Taken from the constant table because row 26 of the copy has just lost its flag.
    table_[2] = VESA_get_vesamodes_table(nullptr)[26];
    EXPECT_EQ(2, match(525, 599, 1, 0, 0, 2)) << "a replaced row matches like any other";
}

TEST_F(Modes, ScoresAndPreferWideBonus)
{
    const videomode* t = table_.data();
    // A lower score is better, and 0 is an exact fit.
    EXPECT_EQ(0, VESA_videomode_metrics(&t[26], 525, 599, 2, 0));
    // One line off and one tenth off cost 1 each, a sync width of 4 against 2 costs 4.
    EXPECT_EQ(1 + 1 + 4, VESA_videomode_metrics(&t[26], 526, 600, 4, 0));
    struct {
        int row;
        int64_t bonus;
    } wide[] = { { 53, 99 }, { 81, 75 }, { 15, 180 }, { 46, 231 } };
    for (auto& w : wide) {
        // 100 lines is far from these rows, which makes the plain score large enough for the whole
        // bonus to be subtracted.
        int64_t plain = VESA_videomode_metrics(&t[w.row], 100, 600, 0, 0);
        EXPECT_EQ(plain - w.bonus, VESA_videomode_metrics(&t[w.row], 100, 600, 0, 1)) << "row " << w.row;
        // Three lines and one tenth off score 9 + 1 = 10, too little for the bonus to apply.
        // Adding 49 before dividing turns mHz into tenths, rounded to the nearest: 59940 becomes
        // 599.
        EXPECT_EQ(10, VESA_videomode_metrics(&t[w.row], t[w.row].height + t[w.row].vfp + t[w.row].vsync +
                                                             t[w.row].vbp + 3, (t[w.row].refresh + 49) / 100 + 1,
                                             0, 1))
            << "below the bonus nothing is taken";
    }
    // Alignment penalties: 1366 misses every divisor, 768 those above 256.
    cvt_candidate c{ 1366, 768, 60000 };
    videomode m = cvt(1366, 768, 60000, false, false);
    int lines = m.height + m.vfp + m.vsync + m.vbp;
    EXPECT_EQ(90 + 2 + 4, VESA_autodetect_step(&c, lines, int((m.refresh + 49) / 100), 0, 0, &m));
    EXPECT_EQ(3000, VESA_autodetect_step(&c, lines + 60, int((m.refresh + 49) / 100), 0, 0, &m));
}

TEST_F(Modes, TableMatchBecomesTheCaptureParameters)
{
    p_.crop[2] = 77; // not part of the mode
    ASSERT_EQ(1, VESA_find_and_compute_VGA_parameters(&g_, &p_, 525, 599, 1, 0, 0, 2));
    EXPECT_EQ(640, p_.width);
    EXPECT_EQ(480, p_.height);
    EXPECT_EQ(800, p_.htotal);
    EXPECT_EQ(144, p_.hstart) << "sync + back porch";
    EXPECT_EQ(33, p_.vstart) << "back porch, the vertical sync being negative";
    EXPECT_EQ(1, p_.vinterlace);
    EXPECT_EQ(1, p_.vinterlace8);
    EXPECT_EQ(1, p_.hinterlace);
    EXPECT_EQ(480, p_.field_height);
    EXPECT_EQ(16, p_.phase);
    EXPECT_EQ(128, p_.gain[1]);
    EXPECT_EQ(0, p_.offset[2]);
    EXPECT_EQ(3, p_.analog_flags);
    EXPECT_EQ(8, p_.clamp_placement);
    EXPECT_EQ(20, p_.clamp_duration) << "back porch 48 - 16, at most 20";
    EXPECT_EQ(0x07u, p_.mode.flags) << "capturable, no polarity bits";
    EXPECT_EQ(59940u, p_.mode.refresh);
    EXPECT_EQ(77u, p_.crop[2]);
    EXPECT_EQ(128, p_.hsync_threshold);

    // A marker: recomputing the parameters would overwrite it, so its survival shows that nothing
    // was touched.
    p_.phase = 5;
    // The timings are one line and one tenth off and still count as the mode already held, hence 0
    // and not 1.
    EXPECT_EQ(0, VESA_find_and_compute_VGA_parameters(&g_, &p_, 526, 600, 1, 0, 0, 2)) << "the same mode";
    EXPECT_EQ(5, p_.phase) << "left untouched";
    EXPECT_EQ(1, VESA_find_and_compute_VGA_parameters(&g_, &p_, 525, 599, 1, 1, 0, 2))
        << "another polarity is another mode";
    // 0x07 as before plus 0x40 for the positive horizontal sync.
    EXPECT_EQ(0x47u, p_.mode.flags);
}

// Measurements no row fits are generated: with prefer-wide only 16:9, 16:10
// and 15:9 sizes, without it only 4:3 and 5:4. 2560x1440 and 1600x1280
// come out as themselves (at the measured rate); 2400x1500 loses to a 16:9
// size, whose prefer-wide bonus is the largest.
TEST_F(Modes, UnknownTimingsFallBackToCvt)
{
    struct {
        int w, h, hz;
        bool rb, wideSize, self;
    } signals[] = {
        { 2560, 1440, 60, true, true, true },
        { 1600, 1280, 60, false, false, true },
        { 2400, 1500, 50, false, true, false },
    };
    for (auto& s : signals) {
        videomode sent = cvt(s.w, s.h, s.hz * 1000, false, s.rb);
        // The line count and rate a front end would measure for this signal, the rate in tenths of
        // a hertz.
        int lines = sent.height + sent.vfp + sent.vsync + sent.vbp, vfreq = int((sent.refresh + 49) / 100);
        // If a table row matched, the generated fall-back would not be reached and the rest would
        // prove nothing.
        ASSERT_EQ(-1, match(lines, vfreq, 1, 1, 0, sent.vsync)) << s.w << "x" << s.h << " is in no row";
        for (bool wide : { false, true }) {
            // Starts from blank parameters: with the same mode still held from an earlier pass the
            // call would return 0 instead of 1.
            p_ = vga_params{};
            p_.gp_flags = wide ? GP_FLAG_PREFER_WIDE : 0;
            int rc = VESA_find_and_compute_VGA_parameters(&g_, &p_, lines, vfreq, 1, 1, 0, sent.vsync);
            if (wide == s.wideSize && s.self) {
                ASSERT_EQ(1, rc) << s.w << "x" << s.h;
                EXPECT_EQ(s.w, p_.mode.width);
                EXPECT_EQ(s.h, p_.mode.height);
                EXPECT_NEAR(double(sent.refresh), double(p_.mode.refresh), 150.0) << "generated at 0.1 Hz resolution";
                // The generator's own polarity bits are masked out; 0x40 is the measured
                // horizontal polarity and 0x04 the capturable bit.
                EXPECT_EQ((sent.flags & ~0xC0u) | 0x44u, p_.mode.flags) << "polarities as measured, capturable";
                continue;
            }
            // The right family of sizes must yield some mode, but for 2400x1500 not necessarily
            // the size that was sent.
            if (wide == s.wideSize) {
                EXPECT_EQ(1, rc) << s.w << "x" << s.h;
            }
            // With the other family both outcomes are allowed: this error, or a mode whose size
            // has one of the permitted ratios.
            if (rc != 1) {
                EXPECT_EQ(-EMEDIUMTYPE, rc);
                continue;
            }
            int w = p_.mode.width, h = p_.mode.height;
            // The ratios are cross-multiplied, so only exact ones pass and no rounding is
            // involved.
            if (wide)
                EXPECT_TRUE(w * 9 == h * 16 || w * 10 == h * 16 || w * 9 == h * 15) << w << "x" << h;
            else
                EXPECT_TRUE(w * 3 == h * 4 || w * 4 == h * 5) << w << "x" << h;
        }
    }
    p_.vsync_threshold = 99;
    // A leftover value, so that the check for zero below proves the failed call really cleared the
    // mode.
    p_.mode.width = 1;
    EXPECT_EQ(-EMEDIUMTYPE, VESA_find_and_compute_VGA_parameters(&g_, &p_, 40, 600, 1, 0, 0, 0));
    EXPECT_EQ(0, p_.mode.width) << "cleared";
    EXPECT_EQ(99, p_.vsync_threshold) << "thresholds survive";
    EXPECT_EQ(-EMEDIUMTYPE, VESA_find_and_compute_VGA_parameters(&g_, &p_, 2000, 300, 0, 0, 0, 0))
        << "no interlace factor";
    EXPECT_EQ(-EMEDIUMTYPE, VESA_find_and_compute_VGA_parameters(&g_, &p_, 0, 0, 1, 0, 0, 0)) << "no signal";
}

// The hook is a plain function with no room for test data, so the wanted answer is passed through
// this variable.
int hookResult = 1;
int interlaceHook(vgrabber*, const videomode*)
{
    return hookResult;
}

TEST_F(Modes, CapturabilityFollowsTheGrabbersLimits)
{
    struct {
        const char* what;
        uint32_t max_height;
        int hook; // -1: no hook
        int hinterlace;
        bool capturable;
    } cases[] = {
        { "no limits", 0, -1, 1, true },
        { "taller than the grabber", 1000, -1, 1, false },
        { "as tall as the grabber", 1080, 2, 2, true },
        { "every second pixel", 0, 2, 2, true },
        { "too fast", 0, 0, 1, false },
    };
    for (auto& c : cases) {
        p_ = vga_params{};
        // 0 means no height limit; a mode exactly as tall as the limit still passes.
        g_.max_height = c.max_height;
        hookResult = c.hook;
        g_.interlace_hook = c.hook < 0 ? nullptr : interlaceHook;
        ASSERT_EQ(1, VESA_compute_VGA_parameters(&g_, &p_, &table_[108])) << c.what;
        EXPECT_EQ(c.hinterlace, p_.hinterlace) << c.what;
        EXPECT_EQ(c.capturable, (p_.mode.flags & VIDEOMODE_CAPTURABLE) != 0) << c.what;
        // The line total stays in full pixels, even when only every second pixel is captured.
        EXPECT_EQ(2200, p_.htotal);
    }
    // A null mode is refused with an error code.
    EXPECT_EQ(-EINVAL, VESA_compute_VGA_parameters(&g_, &p_, nullptr));
}

TEST_F(Modes, ClampPositionAndLevelsComeFromTheModeAndFrontEnd)
{
    struct {
        const char* what;
        int row;
        uint32_t measure_status;
        // A wide clamp starts at 56 and a narrow one at 8, and the duration is the back porch less
        // twice the placement. Wide: 148 - 112 = 36, capped at 32. Narrow: 50 - 16 = 34, capped at
        // 20. The least is 8.
        int placement, duration;
    } clamps[] = {
        { "1920 wide: wide clamp, 148 - 112 capped at 32", 108, 0, 56, 32 },
        { "1280 wide is narrow", 104, 0, 8, 20 },
        { "1280 wide with sync kind bit 5 is wide", 104, 0x20, 56, 32 },
        { "720x400, back porch 50 - 16 capped at 20", 20, 0, 8, 20 },
        { "back porch 0 gives the least", 12, 0, 8, 8 },
    };
    for (auto& c : clamps) {
        p_ = vga_params{};
        p_.measure_status = c.measure_status;
        ASSERT_EQ(1, VESA_compute_VGA_parameters(&g_, &p_, &table_[c.row])) << c.what;
        EXPECT_EQ(c.placement, p_.clamp_placement) << c.what;
        EXPECT_EQ(c.duration, p_.clamp_duration) << c.what;
    }

    // An analog front end's ranges, default phase and sync on green.
    adc_desc desc{};
    // The expected gain 170 is the middle of 0x8A and 0xCA, (138 + 202) / 2, and the expected
    // offset 31 is 0x1F. The closing 4 is the fixed sync width that hstart uses below.
    const int16_t ranges[14] = { 0x1F, 0x1F, 0, 0, 0, 0, 0x8A, 0xCA, 3, -1, 1, 1, 0, 4 };
    memcpy(desc.ranges, ranges, sizeof ranges);
    desc.default_phase = 9;
    adc front{};
    front.desc = &desc;
    g_.adc = &front;
    p_ = vga_params{};
    p_.measure_status = 0x4;
    ASSERT_EQ(1, VESA_compute_VGA_parameters(&g_, &p_, &table_[57])); // 1024x768@75, h 16/96/176, v 1/3/28, 0xC3
    EXPECT_EQ(170, p_.gain[0]);
    EXPECT_EQ(170, p_.gain[2]);
    EXPECT_EQ(31, p_.offset[1]);
    EXPECT_EQ(9, p_.phase);
    EXPECT_EQ(4 + 176, p_.hstart) << "the fixed sync width, then the back porch";
    EXPECT_EQ(28 + 3, p_.vstart) << "a positive vertical sync counts";
    EXPECT_EQ(0x2, p_.output_flags) << "from measure_status bit 2";
    front.state = 1;
    p_ = vga_params{};
    ASSERT_EQ(1, VESA_compute_VGA_parameters(&g_, &p_, &table_[57]));
    EXPECT_EQ(4 + 176 + 96, p_.hstart) << "sync on green starts a sync later";
    // front and desc are locals of this test while g_ lives on until the fixture is gone, so the
    // pointer is dropped here.
    g_.adc = nullptr;
}

TEST_F(Modes, InterlacedModesTakeTheFieldOrderAndYcrcbFlags)
{
    struct {
        uint32_t field_order, gp_flags, output;
    } cases[] = {
        { 0, 0, 0 }, { 0x100, 0, 0x8 }, { 0, GP_FLAG_INVERT_FIELDS, 0x8 }, { 0x100, GP_FLAG_INVERT_FIELDS, 0 },
        { 0, GP_FLAG_YCRCB, 0x4 }, { 0, GP_FLAG_YCRCB_SEEN, 0x4 },
    };
    for (auto& c : cases) {
        videomode m = table_[109];
        // The mode's field order bit and the invert flag cancel each other: either one alone sets
        // output bit 0x8, both together leave it clear.
        m.flags |= c.field_order;
        p_ = vga_params{};
        p_.gp_flags = c.gp_flags;
        ASSERT_EQ(1, VESA_compute_VGA_parameters(&g_, &p_, &m));
        EXPECT_EQ(c.output, p_.output_flags) << std::hex << c.field_order << " " << c.gp_flags;
        EXPECT_EQ(2, p_.vinterlace);
        // A field holds half of the 1080 lines.
        EXPECT_EQ(540, p_.field_height);
    }
}

TEST_F(Modes, ClearingKeepsThresholdsFilterSourceSizeAndCrop)
{
    ASSERT_EQ(1, VESA_compute_VGA_parameters(&g_, &p_, &table_[26]));
    // Set after the mode is computed and nonzero, so the checks below can tell a kept value from a
    // cleared one.
    p_.noise_filter = 3;
    p_.source_width = 3840;
    p_.source_height = 2160;
    p_.crop[3] = 480;
    p_.gp_flags = 0x123;
    p_.measure_status = 1;
    VESA_clear_gp(&p_);
    EXPECT_EQ(0, p_.width);
    EXPECT_EQ(0, p_.htotal);
    EXPECT_EQ(0, p_.gain[0]);
    EXPECT_EQ(0, p_.hinterlace);
    EXPECT_EQ(0u, p_.mode.refresh);
    EXPECT_EQ(128, p_.hsync_threshold);
    EXPECT_EQ(3, p_.noise_filter);
    EXPECT_EQ(3840, p_.source_width);
    EXPECT_EQ(480u, p_.crop[3]);
    EXPECT_EQ(0x123u, p_.gp_flags);
    EXPECT_EQ(1u, p_.measure_status);
    p_.raw_length = 5;
    p_.raw[33] = 1;
    // Resets the measurement state that VESA_clear_gp leaves alone, and in turn keeps gp_flags.
    VESA_clear_vmeasurments(&p_);
    EXPECT_EQ(0u, p_.measure_status);
    EXPECT_EQ(0, p_.raw_length);
    EXPECT_EQ(0, p_.raw[33]);
    EXPECT_EQ(INT64_MIN, p_.measure_time) << "never";
    EXPECT_EQ(0x123u, p_.gp_flags);
}

TEST(DigitalModes, ReceiverSizesAreTakenAsTheyAre)
{
    vga_params p{};
    p.vsync_threshold = 77;
    p.gp_flags = GP_FLAG_INVERT_FIELDS | GP_FLAG_YCRCB;
    ASSERT_EQ(1, VESA_fill_DVI_parameters(&p, 1922, 1080, 600, 192, 41, 1));
    EXPECT_EQ(1920, p.width) << "rounded down to 4";
    EXPECT_EQ(1080, p.height);
    EXPECT_EQ(192, p.hstart);
    EXPECT_EQ(41, p.vstart);
    EXPECT_EQ(1, p.hinterlace);
    EXPECT_EQ(1080, p.field_height);
    EXPECT_EQ(0x8 | 0x4, p.output_flags);
    // The receiver gives only where the picture starts, so the start offsets stand as the back
    // porches and the other porches and syncs stay 0.
    EXPECT_EQ("1920x1080 60000 mHz h 0/0/192 v 0/0/41 flags 0xD5", str(p.mode));
    EXPECT_EQ(77, p.vsync_threshold);

    // Compared with the 600 of the call above. This call returns 0, and 606 in the next one is the
    // first rate far enough away.
    EXPECT_EQ(0, VESA_fill_DVI_parameters(&p, 1920, 1080, 605, 192, 41, 1)) << "within 5 tenths";
    EXPECT_EQ(1, VESA_fill_DVI_parameters(&p, 1920, 1080, 606, 192, 41, 1));
    // The rate held is now 606, so the start moving from 192 to 193 is the only difference.
    EXPECT_EQ(1, VESA_fill_DVI_parameters(&p, 1920, 1080, 606, 193, 41, 1)) << "another start";
    ASSERT_EQ(1, VESA_fill_DVI_parameters(&p, 1920, 1080, 599, 192, 20, 2));
    // The progressive 0xD5 plus 0x20 for interlaced.
    EXPECT_EQ(0xF5u, p.mode.flags);
    EXPECT_EQ(540, p.field_height);
    EXPECT_EQ(2, p.vinterlace8);

    EXPECT_EQ(-ENOMEDIUM, VESA_fill_DVI_parameters(&p, 1920, 99, 600, 0, 0, 1));
    EXPECT_EQ(0, p.width) << "cleared";
    // 3 rounded down to a multiple of 4 leaves 0.
    EXPECT_EQ(-ENOMEDIUM, VESA_fill_DVI_parameters(&p, 3, 1080, 600, 0, 0, 1)) << "no width left";
    EXPECT_EQ(-ENOMEDIUM, VESA_fill_DVI_parameters(&p, 1920, 1080, 0, 0, 0, 1));
}

TEST_F(Modes, ReplacingRowsChecksUsableAnalogEntries)
{
    // Row 53 is 1024x768, so the long-line and long-frame cases subtract 1024 and 768 to get
    // totals of exactly 3841 and 3073.
    const videomode good = table_[53];
    // Returns a changed copy, so each case differs from the good mode only in what its lambda
    // sets.
    auto with = [&](auto change) {
        videomode e = good;
        change(e);
        return e;
    };
    struct {
        const char* what;
        videomode entry;
        uint32_t index;
        int rc;
    } cases[] = {
        { "a usable mode", good, 3, 0 },
        { "2562 wide", with([](videomode& e) { e.width = 2562; }), 3, -EMEDIUMTYPE },
        { "1366 wide, not a multiple of 4", with([](videomode& e) { e.width = 1366; }), 3, -EMEDIUMTYPE },
        { "99 lines", with([](videomode& e) { e.height = 99; }), 3, -EMEDIUMTYPE },
        { "no sync", with([](videomode& e) { e.vsync = 0; }), 3, -EMEDIUMTYPE },
        { "13.999 Hz", with([](videomode& e) { e.refresh = 13999; }), 3, -EMEDIUMTYPE },
        { "interlaced at 242 Hz", with([](videomode& e) { e.refresh = 242000; e.flags |= 0x20; }), 3, 0 },
        { "a line of 3841 pixels", with([](videomode& e) { e.hbp = uint16_t(3841 - 1024 - e.hfp - e.hsync); }),
          3, -EMEDIUMTYPE },
        { "a frame of 3073 lines", with([](videomode& e) { e.vbp = uint16_t(3073 - 768 - e.vfp - e.vsync); }),
          3, -EMEDIUMTYPE },
        { "a digital entry is not checked", with([](videomode& e) { e.width = 9999; e.flags = 0x01; }), 3, 0 },
        { "an empty entry empties the row", videomode{}, 53, 0 },
        { "past the table", good, 137, -EINVAL },
    };
    for (auto& c : cases) {
        // Row 3 is emptied each time, so an entry accepted by an earlier case cannot pass for the
        // result of this one.
        table_[3] = videomode{};
        // Index 137 lies past the end of the vector and must not be read, here or in the check
        // below.
        videomode before = c.index < table_.size() ? table_[c.index] : videomode{};
        EXPECT_EQ(c.rc, vgrabber_set_vgamode(&g_, c.index, &c.entry)) << c.what;
        if (c.index < table_.size()) {
            const videomode& now = table_[c.index];
            // A refused entry has to leave the row byte for byte as it was; an accepted one is
            // copied whole.
            EXPECT_EQ(0, memcmp(c.rc ? &before : &c.entry, &now, sizeof now)) << c.what;
        }
    }
    EXPECT_EQ(0x83u, VESA_get_vesamodes_table(nullptr)[53].flags) << "the constant table is untouched";
}

TEST(ClockSettings, InterpolateBetweenRowBounds)
{
    // Each row holds an upper bound in kHz, a span, a divisor and a base setting; the row before
    // supplies the lower bound. At 15 MHz: 1000 + (15000 - 10000) * 100 / 10000 / 1 = 1050. A
    // frequency on a bound belongs to the interval below it, so 20 MHz gives 1100 and not 2000.
    const uint32_t rows[][4] = { { 10000, 0, 1, 0 }, { 20000, 100, 1, 1000 }, { 40000, 50, 2, 2000 } };
    struct {
        uint32_t hz, setting;
    } cases[] = {
        { 10000000, 1000 },           // the first lower bound
        { 15000000, 1050 },           // half way in row 1
        { 20000000, 1100 },
        { 30000000, 2000 + 25 / 2 },  // (30000 - 20000) * 50 / 20000 / 2
        { 40000000, 2000 + 25 },
        { 90000000, 2025 },           // above the last bound: its end
        { 1000, 1000 },               // below the first: the start
    };
    for (auto& c : cases)
        EXPECT_EQ(c.setting, clock_gen_lookup(rows, 3, c.hz)) << c.hz;
    // A single row has no row before it to supply a lower bound, so there is nothing to
    // interpolate and the result is 0.
    EXPECT_EQ(0u, clock_gen_lookup(rows, 1, 15000000)) << "no interval";
}

} // namespace
