/* The engine words of every Gen2 input: where the FPGA keeps an input's
 * frames or audio pages and which ready and interrupt bits belong to it. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/gen2.h>

/* Constant tables give every input of four cards its engine words, and two lookups find a row by
   the input's name. Each card's video and audio arrays are bound with their lengths into one
   gen2_engine_table, which the lookups walk from the first row. A card must be used with its own
   table, because the same name has different words on different cards: hdmi-b has ready bit 0x08
   on lanner but 0x01 on saker. The tables are const, so rows can be shared without a lock. */
#define WEAVE GEN2_CAP_WEAVE

/* input, refresh ms, ready, irq, buffer A, buffer B, converter, caps */
const struct gen2_video_engine gen2_harrier2_video[] = {
    { "video", 200, 0x02, 0x0400, 0x04000000, 0x06000000, 0, 0 },
    { "vga", 100, 0x01, 0x0200, 0x00000000, 0x02000000, 0, 0 },
    { "sdi", 100, 0x04, 0x0800, 0x08000000, 0x0A000000, 1, 0 },
};

/* Rows do not follow the bit order, so take the bits from the row, not from its index: vga-b
   stands fourth but owns ready 0x02. Each interrupt bit is the ready bit shifted left by nine, so
   0x02 goes with 0x0400. */
const struct gen2_video_engine gen2_lanner_video[] = {
    { "vga-a", 400, 0x01, 0x0200, 0x00000000, 0x01000000, 0, 0 },
    { "hdmi-a", 400, 0x04, 0x0800, 0x04000000, 0x05000000, 0, 0 },
    { "sdi-a", 400, 0x10, 0x2000, 0x08000000, 0x09000000, 1, 0 },
    { "vga-b", 400, 0x02, 0x0400, 0x02000000, 0x03000000, 0, 0 },
    { "hdmi-b", 400, 0x08, 0x1000, 0x06000000, 0x07000000, 0, 0 },
    { "sdi-b", 400, 0x20, 0x4000, 0x0A000000, 0x0B000000, 1, 0 },
};

/* The two sdi buffers lie 0x02000000 apart, those of the HDMI inputs only 0x00800000, so no common
   buffer size can be assumed. */
const struct gen2_video_engine gen2_saker_video[] = {
    { "hdmi-a", 400, 0x02, 0x0400, 0x01000000, 0x01800000, 0, 0 },
    { "hdmi-b", 400, 0x01, 0x0200, 0x00000000, 0x00800000, 0, 0 },
    { "sdi", 400, 0x04, 0x0800, 0x02000000, 0x04000000, 1, WEAVE },
};

const struct gen2_video_engine gen2_kite_video[] = {
    { "hdmi4k-a", 400, 0x01, 0x0200, 0x00000000, 0x02000000, 1, 0 },
    { "hdmi-a", 400, 0x04, 0x0800, 0x08000000, 0x0A000000, 0, 0 },
    { "sdi4k-a", 400, 0x10, 0x2000, 0x10000000, 0x12000000, 1, WEAVE },
    { "hdmi4k-b", 400, 0x02, 0x0400, 0x04000000, 0x06000000, 1, 0 },
    { "hdmi-b", 400, 0x08, 0x1000, 0x0C000000, 0x0E000000, 0, 0 },
    { "sdi4k-b", 400, 0x20, 0x4000, 0x14000000, 0x16000000, 1, WEAVE },
};

/* input, page-counter register, ready, irq, field word, ring base */
const struct gen2_audio_engine gen2_harrier2_audio[] = {
    { "analog", 0x0C0, 0x08, 0x1000, 0x00618400, 0x0FE00000 },
    { "hdmi-audio", 0x0C8, 0x10, 0x2000, 0x00618400, 0x0FF00000 },
    { "sdi-audio", 0x0F4, 0x20, 0x4000, 0x00618400, 0x0FD00000 },
};

/* Interrupt bits continue above the last video one, 0x4000, and are the ready bits shifted right
   by one: 0x010000 goes with 0x008000. */
const struct gen2_audio_engine gen2_lanner_audio[] = {
    { "analog-a", 0x0C0, 0x010000, 0x008000, 0x00618400, 0x0FF00000 },
    { "analog-b", 0x0C8, 0x020000, 0x010000, 0x00618400, 0x0FE00000 },
    { "hdmi-a-audio", 0x0F4, 0x040000, 0x020000, 0x00618400, 0x0FD00000 },
    { "hdmi-b-audio", 0x0F8, 0x080000, 0x040000, 0x00618400, 0x0FC00000 },
    { "sdi-a-audio", 0x0FC, 0x100000, 0x080000, 0x00618400, 0x0FB00000 },
    { "sdi-b-audio", 0x100, 0x200000, 0x100000, 0x00618400, 0x0FA00000 },
};

/* On this card the shift is four: ready 0x010000 goes with interrupt 0x1000. */
const struct gen2_audio_engine gen2_saker_audio[] = {
    { "analog-a", 0x0C0, 0x010000, 0x1000, 0x00618400, 0x07F00000 },
    { "analog-b", 0x0C8, 0x020000, 0x2000, 0x00618400, 0x07E00000 },
    { "hdmi-a-audio", 0x0F8, 0x080000, 0x8000, 0x00618400, 0x07C00000 },
    { "hdmi-b-audio", 0x0F4, 0x040000, 0x4000, 0x00618400, 0x07D00000 },
    { "sdi-audio", 0x0FC, 0x100000, 0x10000, 0x00618400, 0x07B00000 },
};

/* The a and b inputs of a pair share one page-counter register, so the field word differs between
   them: 0x003CF200 for a, 0x007DF210 for b. */
const struct gen2_audio_engine gen2_kite_audio[] = {
    { "hdmi4k-a-audio", 0x100, 0x400000, 0x200000, 0x003CF200, 0x1F900000 },
    { "hdmi4k-b-audio", 0x100, 0x800000, 0x400000, 0x007DF210, 0x1F800000 },
    { "hdmi-a-audio", 0x0F8, 0x040000, 0x020000, 0x003CF200, 0x1FD00000 },
    { "hdmi-b-audio", 0x0F8, 0x080000, 0x040000, 0x007DF210, 0x1FC00000 },
    { "sdi4k-a-audio", 0x0FC, 0x100000, 0x080000, 0x003CF200, 0x1FB00000 },
    { "sdi4k-b-audio", 0x0FC, 0x200000, 0x100000, 0x007DF210, 0x1FA00000 },
    { "analog-a", 0x0F4, 0x010000, 0x008000, 0x003CF200, 0x1FF00000 },
    { "analog-b", 0x0F4, 0x020000, 0x010000, 0x007DF210, 0x1FE00000 },
};

/* ARRAY_SIZE needs the arrays themselves, not pointers, so they must be defined above with their
   rows. */
#define TABLE(sym, name, v, a) \
    const struct gen2_engine_table sym = { name, v, ARRAY_SIZE(v), a, ARRAY_SIZE(a) }

TABLE(gen2_harrier2_engines, "harrier2", gen2_harrier2_video, gen2_harrier2_audio);
TABLE(gen2_lanner_engines, "lanner", gen2_lanner_video, gen2_lanner_audio);
TABLE(gen2_saker_engines, "saker", gen2_saker_video, gen2_saker_audio);
TABLE(gen2_kite_engines, "kite", gen2_kite_video, gen2_kite_audio);

/* Names must match exactly, and input must be a valid string. A null table or an unknown name
   gives NULL; otherwise the result points into the constant table and is not to be freed. */
const struct gen2_video_engine *gen2_video_engine(const struct gen2_engine_table *table, const char *input)
{
    for (u32 i = 0; table && i < table->video_count; i++)
        if (!strcmp(table->video[i].input, input))
            return &table->video[i];
    return NULL;
}

const struct gen2_audio_engine *gen2_audio_engine(const struct gen2_engine_table *table, const char *input)
{
    for (u32 i = 0; table && i < table->audio_count; i++)
        if (!strcmp(table->audio[i].input, input))
            return &table->audio[i];
    return NULL;
}
