/* VESA Coordinated Video Timings 1.1: standard (CRT) blanking and reduced
 * blanking version 1, without margins, in 32.32 fixed point. Quantities
 * are divided by whole numbers where the formula allows it, so those
 * quotients are exact truncations. Also built into the host tool that
 * writes the mode table, so the table's CVT rows are this code's. */
#include <linux/kernel.h>
#include <linux/math64.h>
#include <merlin/fixmath.h>
#include <merlin/videomode.h>

#define FIX(k) ((FIX64)((u64)(k) << 32))

#define CELL 8
#define V_FRONT_PORCH 3
/* standard blanking */
#define MIN_VSYNC_BP_US 550
#define MIN_V_BACK_PORCH 6
#define C_PRIME 30
#define M_PRIME 300
#define MIN_DUTY 20
/* reduced blanking */
#define RB_MIN_VBLANK_US 460
#define RB_H_FRONT 48
#define RB_H_SYNC 32
#define RB_H_BACK 80
#define RB_MIN_V_BACK_PORCH 6

/* The vertical sync width codes the aspect ratio. */
static int vsync_for_aspect(s32 width, s32 height)
{
    static const struct {
        s32 n, d, vsync;
    } aspects[] = { { 4, 3, 4 }, { 16, 9, 5 }, { 16, 10, 6 }, { 5, 4, 7 }, { 15, 9, 7 } };

    for (unsigned i = 0; i < ARRAY_SIZE(aspects); i++)
        if ((height * aspects[i].n / aspects[i].d) / CELL * CELL == width)
            return aspects[i].vsync;
    return 10;
}

static s32 clamp_s32(s32 v, s32 lo, s32 hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

/* The whole part (floor), kept far inside 32 bits for absurd inputs. */
static s32 FIX_INT(FIX64 f)
{
    s64 v = f >> 32;
    return v < -(1 << 24) ? -(1 << 24) : v > (1 << 24) ? (1 << 24) : (s32)v;
}

/* Field rate in millihertz from a pixel clock of k quarter-megahertz over
 * tp pixels by tv2 / 2 lines, rounded; an interlaced mode gets twice its
 * rounded frame rate. */
static u32 field_rate(u64 k, u64 tp, u64 tv2, int interlaced)
{
    u64 num = k * 250000ull * 1000ull * 2ull, den = tp * tv2;

    if (!den)
        return 0;
    if (interlaced)
        return (u32)(2 * div64_u64(num + den, 2 * den));
    return (u32)div64_u64(2 * num + den, 2 * den);
}

int kslcom_cvt(const struct cvt_candidate *candidate, int interlaced, int reduced_blanking, struct videomode *mode)
{
    s32 width = clamp_s32(candidate->width, 0, 65535);
    s32 height = clamp_s32(candidate->height, 0, 65535);
    s64 field_mhz = (s64)clamp_s32(candidate->refresh, 0, 1 << 29) * (interlaced ? 2 : 1);
    s32 h_active = width / CELL * CELL;
    s32 v_lines = interlaced ? height / 2 : height;
    s32 vsync = vsync_for_aspect(width, height);
    /* the field period in microseconds */
    FIX64 period = field_mhz ? FIX64_Div(FIX(1000000000), FIX(field_mhz)) : 0;
    s32 hfp, hsync, hbp, vbp, tp, tv2, k;

    if (!reduced_blanking) {
        /* lines per field twice over, for the half line of interlace */
        s32 lines2 = 2 * (v_lines + V_FRONT_PORCH) + (interlaced ? 1 : 0);
        FIX64 hperiod = FIX64_Div((period - FIX(MIN_VSYNC_BP_US)) * 2, FIX(lines2));
        s32 sync_bp = FIX_INT(FIX64_Div(FIX(MIN_VSYNC_BP_US), hperiod)) + 1;
        FIX64 duty, ratio;
        s32 hblank;

        if (sync_bp < vsync + MIN_V_BACK_PORCH)
            sync_bp = vsync + MIN_V_BACK_PORCH;
        vbp = sync_bp - vsync;
        tv2 = 2 * (v_lines + sync_bp + V_FRONT_PORCH) + (interlaced ? 1 : 0);
        /* duty cycle in per cent: C' - M' * period / 1000 */
        duty = FIX(C_PRIME) - FIX64_Div(hperiod * (M_PRIME / 100), FIX(10));
        if (duty < FIX(MIN_DUTY))
            duty = FIX(MIN_DUTY);
        ratio = FIX64_Div(duty * h_active, FIX(100) - duty);
        hblank = FIX_INT(ratio) / (2 * CELL) * (2 * CELL);
        tp = h_active + hblank;
        k = FIX_INT(FIX64_Div(FIX(4 * tp), hperiod));
        hsync = tp * 8 / 100 / CELL * CELL;
        hbp = hblank / 2;
        hfp = hblank - hsync - hbp;
    } else {
        FIX64 hperiod = FIX64_Div(period - FIX(RB_MIN_VBLANK_US), FIX(v_lines));
        s32 vbi = FIX_INT(FIX64_Div(FIX(RB_MIN_VBLANK_US), hperiod)) + 1;

        if (vbi < V_FRONT_PORCH + vsync + RB_MIN_V_BACK_PORCH)
            vbi = V_FRONT_PORCH + vsync + RB_MIN_V_BACK_PORCH;
        vbp = vbi - V_FRONT_PORCH - vsync;
        tv2 = 2 * (v_lines + vbi) + (interlaced ? 1 : 0);
        tp = h_active + RB_H_FRONT + RB_H_SYNC + RB_H_BACK;
        /* field rate x lines x pixels in quarter megahertz, whole numbers */
        k = (s32)div64_u64((u64)field_mhz * (u64)tv2 * (u64)tp * 4, 2000000000ull);
        hfp = RB_H_FRONT;
        hsync = RB_H_SYNC;
        hbp = RB_H_BACK;
    }

    mode->width = (u16)width;
    mode->height = (u16)height;
    mode->hfp = (u16)hfp;
    mode->hsync = (u16)hsync;
    mode->hbp = (u16)hbp;
    mode->vfp = interlaced ? V_FRONT_PORCH + 1 : V_FRONT_PORCH;
    mode->vsync = (u16)vsync;
    mode->vbp = (u16)vbp;
    mode->refresh = field_rate(k > 0 ? (u64)k : 0, tp > 0 ? (u64)tp : 0, tv2 > 0 ? (u64)tv2 : 0, interlaced);
    mode->flags = (reduced_blanking ? 0x43u : 0x83u) | (interlaced ? VIDEOMODE_INTERLACED : 0);
    return 1;
}
