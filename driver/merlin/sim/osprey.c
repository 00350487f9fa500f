/* The SDI standards. */
#include "osprey.h"
#include "videoin.h"

#include <string.h>

/* Looks up SDI timings by name in a constant table and turns a row into a videoin signal and
   format. osprey_signal finds the row through osprey_find, which walks the table up to its
   nameless last entry, then copies it into the caller's two structures. Nothing is kept between
   calls. */
#define HD 74250000u
#define HD_1001 74175824u
#define G3 148500000u
#define G3_1001 148351648u

/* Clock, blanking and rate have to agree in a row: 1080p60 has 1920+88+44+148 = 2200 clocks by
   1080+4+5+36 = 1125 lines, and 148500000 / (2200 * 1125) = 60. In interlaced rows the height is
   the whole frame's but the blanking one field's. */
const struct osprey_standard osprey_standards[] = {
    { "525i59.94", 13500000, 720, 16, 62, 60, 486, 3, 3, 13, 1, 0x68, 0x02 },
    { "625i50", 13500000, 720, 12, 64, 68, 576, 2, 3, 19, 1, 0x59, 0x02 },
    { "720p50", HD, 1280, 440, 40, 220, 720, 5, 5, 20, 0, 0x91, 0x05 },
    { "720p59.94", HD_1001, 1280, 110, 40, 220, 720, 5, 5, 20, 0, 0xA1, 0x05 },
    { "720p60", HD, 1280, 110, 40, 220, 720, 5, 5, 20, 0, 0xB1, 0x05 },
    { "1080i50", HD, 1920, 528, 44, 148, 1080, 2, 5, 15, 1, 0x50, 0x04 },
    { "1080i59.94", HD_1001, 1920, 88, 44, 148, 1080, 2, 5, 15, 1, 0x60, 0x04 },
    { "1080i60", HD, 1920, 88, 44, 148, 1080, 2, 5, 15, 1, 0x70, 0x04 },
    { "1080p23.98", HD_1001, 1920, 638, 44, 148, 1080, 4, 5, 36, 0, 0x20, 0x05 },
    { "1080p24", HD, 1920, 638, 44, 148, 1080, 4, 5, 36, 0, 0x30, 0x05 },
    { "1080p25", HD, 1920, 528, 44, 148, 1080, 4, 5, 36, 0, 0x50, 0x05 },
    { "1080p30", HD, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 0x70, 0x05 },
    { "2048p24", HD, 2048, 510, 44, 148, 1080, 4, 5, 36, 0, 0x32, 0x05 },
    { "1080p50", G3, 1920, 528, 44, 148, 1080, 4, 5, 36, 0, 0x90, 0x09 },
    { "1080p59.94", G3_1001, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 0xA0, 0x09 },
    { "1080p60", G3, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 0xB0, 0x09 },
    /* 3G level B: two 30 Hz streams, reported at their rate and doubled */
    { "1080p60-B", G3, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 0x70, 0x18 },
    { "2160p30", 297000000u, 3840, 176, 88, 296, 2160, 8, 10, 72, 0, 0x70, 0x25 },
    { "2160p59.94", 593406593u, 3840, 176, 88, 296, 2160, 8, 10, 72, 0, 0xA0, 0x29 },
    { "2160p60", 594000000u, 3840, 176, 88, 296, 2160, 8, 10, 72, 0, 0xB0, 0x29 },
    { 0 },
};

const struct osprey_standard *osprey_find(const char *name)
{
    /* The match is exact, so "1080p60" does not find "1080p60-B", whose timing is the same but
       whose code and flags differ. */
    for (const struct osprey_standard *s = osprey_standards; s->name; s++)
        if (!strcmp(s->name, name))
            return s;
    return NULL;
}

int osprey_signal(const char *name, uint32_t pixels_per_clock, struct videoin_signal *out,
                  struct videoin_format *format)
{
    const struct osprey_standard *s = osprey_find(name);

    /* An unknown name leaves both output structures untouched. */
    if (!s)
        return -1;
    /* Cleared first, so that members not set below read as zero. */
    memset(out, 0, sizeof *out);
    memset(format, 0, sizeof *format);
    out->pixel_clock_hz = s->pixel_clock_hz;
    out->width = s->width;
    out->hfp = s->hfp;
    out->hsync = s->hsync;
    out->hbp = s->hbp;
    out->height = s->height;
    out->vfp = s->vfp;
    out->vsync = s->vsync;
    out->vbp = s->vbp;
    out->interlaced = s->interlaced;
    out->pixels_per_clock = pixels_per_clock;
    format->sdi_code = s->code;
    format->sdi_flags = s->flags;
    return 0;
}
