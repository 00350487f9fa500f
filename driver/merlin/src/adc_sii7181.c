/* The SiI7181 dual-link DVI receiver: chip set-up, the link mode and the
 * FPGA's link select, and the timing record from the FPGA statistics,
 * re-collected only when they changed. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/adc.h>
#include <merlin/adc_sii7181.h>
#include <merlin/board.h>
#include <merlin/fpga.h>
#include <merlin/os.h>
#include <merlin/vgrabber.h>

/* chip registers */
#define SII_POWER 0x06
#define SII_POWER_ON 0x3F

/* FPGA registers of the input */
#define FPGA_STATS 0
#define FPGA_CAPTURE 137
#define FPGA_PHASE 193
#define FPGA_LINK 199 /* write: 2 single, 0 dual; read: the links' syncs */
#define FPGA_SAMPLING 200

#define LINK_SELECT_SINGLE 2
#define LINK_SELECT_DUAL 0
/* Bit 0 stands for one link and bit 1 for the other, so 3 means that both have sync. The FPGA read
   and the bridge read use the same coding. */
#define SYNC_BOTH 3

/* A reading is bracketed by these: read_record writes 1 before the block read and 0 after it. The
   harrier path writes 3 and then 0 when no link has sync. */
#define STATS_RUN 0
#define STATS_FREEZE 1
#define STATS_RESTART_FROZEN 3

#define AUTO_SETTLE_MS 30
#define PHASE_SETTLE_MS 45

#define BRIDGE_LINK_A 0x100u
#define BRIDGE_LINK_B 0x200u

static struct SiI7181_adc *sii_adc_of(struct adc *adc)
{
    return container_of(adc, struct SiI7181_adc, head);
}

static struct SiI7181_io *sii_io_of(struct adc_io *io)
{
    return container_of(io, struct SiI7181_io, head);
}

static const struct SiI7181_io_type *sii_type_of(struct adc_io *io)
{
    return container_of(io->type, struct SiI7181_io_type, base);
}

/* With the cache at zero, the next reading is no longer compared with a record taken under the
   earlier link setting. */
static void clear_cache(struct adc_io *io)
{
    memset(sii_io_of(io)->stats_cache, 0, ADC_DVI_STATS_SIZE);
}

/* ---- front end */

void SiI7181_free(struct adc *adc)
{
    /* The io goes first because its pointer is read from the structure that kfree then releases. */
    if (!adc)
        return;
    adc_io_free(adc->io);
    kfree(sii_adc_of(adc));
}

/* Takes ownership of io: if the allocation fails, io is freed here, so the caller must not use it
   again after a NULL return. */
struct adc *adc_SiI7181_create(struct vgrabber *grabber, struct adc_io *io)
{
    struct SiI7181_adc *a;

    if (!io)
        return NULL;
    a = kzalloc(sizeof(*a), GFP_KERNEL);
    if (!a) {
        adc_io_free(io);
        return NULL;
    }
    a->head.desc = &adc_SiI7181_desc;
    a->head.io = io;
    a->head.grabber = grabber;
    a->head.free = SiI7181_free;
    return &a->head;
}

/* Hands out the link mode as one byte, which SiI7181_io_setparameters reads back from its block.
   The result is the number of bytes written, so a size of 0 writes nothing and gives 0. */
int SiI7181_getparams(struct adc *adc, void *block, u32 size)
{
    if (!size)
        return 0;
    *(u8 *)block = (u8)sii_adc_of(adc)->link_mode;
    return 1;
}

u32 SiI7181_property_support(struct adc *adc, u32 property)
{
    /* The value 3 leaves bit 4 clear, the bit that property_walk in the composite tests before it
       routes to a member. */
    return property == SII7181_PROPERTY_LINK_MODE ? 3 : 0;
}

int SiI7181_property_get(struct adc *adc, u32 property, u32 *value)
{
    if (!adc || !value || property != SII7181_PROPERTY_LINK_MODE)
        return -EINVAL;
    *value = sii_adc_of(adc)->link_mode;
    return 0;
}

/* Stores the mode in the front end only; the io keeps its own link_mode, which changes when a
   parameter block arrives. Returns 1 for a new value and 0 when nothing changed, so a caller can
   tell whether there is something to pass on. */
int SiI7181_property_set(struct adc *adc, u32 property, u32 value)
{
    struct SiI7181_adc *a;

    if (!adc || property != SII7181_PROPERTY_LINK_MODE)
        return -EINVAL;
    a = sii_adc_of(adc);
    if (a->link_mode == value)
        return 0;
    a->link_mode = value;
    return 1;
}

/* ---- io */

void SiI7181_io_free(struct adc_io *io)
{
    /* kfree accepts NULL, but container_of on a NULL head need not yield NULL, hence the test. */
    kfree(io ? sii_io_of(io) : NULL);
}

struct adc_io *SiI7181_io_create(struct board *board, const struct adc_io_config *config,
                                 const struct SiI7181_io_type *type)
{
    struct SiI7181_io *io = kzalloc(sizeof(*io), GFP_KERNEL);

    if (!io)
        return NULL;
    adc_io_default_init(&io->head, board, &type->base, config, SII7181_ADDR, SiI7181_io_free);
    return &io->head;
}

struct adc_io *adc_SiI7181_io_create(struct board *board, const struct adc_io_config *config)
{
    return SiI7181_io_create(board, config, &adc_SiI7181_io_type);
}

/* The type's own hook wins over the FPGA register. A failed read still sets *out to 0, so callers
   that ignore the result see no sync. */
int SiI7181_io_getSyncs(struct adc_io *io, u32 *out)
{
    const struct SiI7181_io_type *t = sii_type_of(io);
    int v;

    if (t->getsyncs) {
        *out = t->getsyncs(io);
        return 0;
    }
    v = fpga_readb(io->board, FPGA_LINK);
    if (v < 0) {
        *out = 0;
        return v;
    }
    *out = (u32)v;
    return 0;
}

/* Translates the bridge inputs to the FPGA's coding: 0x100 gives 1, 0x200 gives 2 and 0x300 gives
   3. Without a mapped BAR the answer is 0, the same as no link. */
u32 harrier_Si7181_getsyncs(struct adc_io *io)
{
    struct board *board = io->board;
    struct os_pci_bar *bar = board && board->type && board->type->bar ? board->type->bar(board, HARRIER_BRIDGE_BAR)
                                                                       : NULL;
    u32 v = bar ? os_pci_readl(bar, HARRIER_GPIO_INPUT) : 0;

    if ((v & BRIDGE_LINK_A) && (v & BRIDGE_LINK_B))
        return 3;
    if (v & BRIDGE_LINK_B)
        return 2;
    return (v & BRIDGE_LINK_A) ? 1 : 0;
}

static void link_select(struct adc_io *io, u8 select)
{
    adc_io_setreg(io, SII_POWER, SII_POWER_ON);
    fpga_writeb(io->board, FPGA_LINK, select);
}

/* Returns 1 when a link was selected and 0 for an unknown mode, which leaves the chip and the FPGA
   as they were but has already emptied the cache. */
int SiI7181_setDviLinkMode(struct adc_io *io)
{
    u32 syncs = 0;

    clear_cache(io);
    switch (sii_io_of(io)->link_mode) {
    case SII7181_LINK_SINGLE:
        link_select(io, LINK_SELECT_SINGLE);
        return 1;
    case SII7181_LINK_AUTO:
        /* The receiver must be powered and have had its 30 ms before the syncs are read. Anything
           but 3, a failed read included, falls back to the single link. */
        adc_io_setreg(io, SII_POWER, SII_POWER_ON);
        os_sleep(AUTO_SETTLE_MS);
        SiI7181_io_getSyncs(io, &syncs);
        if (syncs != SYNC_BOTH) {
            link_select(io, LINK_SELECT_SINGLE);
            return 1;
        }
        /* both links carry the picture */
        /* fall through */
    case SII7181_LINK_DUAL:
        link_select(io, LINK_SELECT_DUAL);
        return 1;
    }
    return 0;
}

int SiI7181_io_init(struct adc_io *io, struct vga_params *params)
{
    static const u8 setup[][2] = {
        { 0x05, 0x08 }, { 0x06, 0x3F }, { 0x07, 0x08 }, { 0x0B, 0xBF }, { 0x0C, 0xBF },
        { 0x26, 0x02 }, { 0x3A, 0xC0 }, { 0x46, 0x02 }, { 0x5A, 0x40 },
    };
    struct board *board = io->board;
    int v;

    /* Auto is only recorded here. The link stays on dual at the end of the set-up until a
       parameter block or changed statistics run SiI7181_setDviLinkMode. */
    sii_io_of(io)->link_mode = SII7181_LINK_AUTO;
    for (unsigned i = 0; i < ARRAY_SIZE(setup); i++)
        adc_io_setreg(io, setup[i][0], setup[i][1]);
    fpga_writeb(board, FPGA_PHASE, 0x00);
    fpga_writeb(board, FPGA_PHASE, 0x01);
    fpga_writeb(board, FPGA_SAMPLING, 0x01);
    v = fpga_readb(board, FPGA_CAPTURE);
    /* Clears the low three bits and keeps the upper five, so 0x9D becomes 0x98. A failed read
       counts as 0. */
    fpga_writeb(board, FPGA_CAPTURE, (u8)((v < 0 ? 0 : v) & 0xF8));
    link_select(io, LINK_SELECT_DUAL);
    clear_cache(io);
    return 0;
}

int SiI7181_io_setparameters(struct adc_io *io, struct vga_params *params, void *block, u32 length)
{
    /* The mode has to be stored before SiI7181_setDviLinkMode below, which reads it. An empty
       block keeps the previous mode and still programs it again. */
    if (length)
        sii_io_of(io)->link_mode = *(u8 *)block;
    if (params->hinterlace && params->vinterlace)
        analogchip_setparameters_fpga(io, params, 1);
    SiI7181_setDviLinkMode(io);
    return 0;
}

/* The frozen statistics and the links' syncs into the record. */
static int read_record(struct adc_io *io, u8 *record)
{
    struct board *board = io->board;
    u32 syncs = 0;
    /* The counters are frozen so that the block read gives values of one moment. */
    int rc = fpga_writeb(board, FPGA_STATS, STATS_FREEZE);

    if (rc >= 0)
        rc = fpga_read(board, FPGA_STATS, record, ADC_DVI_STATS_SIZE);
    /* A failed read leaves zeros and no half-filled record. The syncs are still added and the
       counters set running again, so an error does not leave them frozen. */
    if (rc < 0)
        memset(record, 0, ADC_DVI_STATS_SIZE);
    SiI7181_io_getSyncs(io, &syncs);
    record[ADC_DVI_SYNC] = (u8)syncs;
    fpga_writeb(board, FPGA_STATS, STATS_RUN);
    return rc;
}

/* Returns the record's size or a negative error. Unchanged statistics cost one reading; changed
   ones select the link again, restart the sampling and read a second time, which in auto mode
   sleeps 30 + 45 = 75 ms. */
int SiI7181_io_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    struct SiI7181_io *sii = sii_io_of(io);
    struct board *board = io->board;
    u8 *record = buffer;
    int rc;

    if (size < ADC_DVI_TIMINGS_SIZE)
        return -EINVAL;
    rc = read_record(io, record);
    if (rc < 0)
        return rc;
    if (analogchip_dvi_stats_changed(sii->stats_cache, record)) {
        int phase;

        /* This also clears the cache, so if the second reading fails, the next call compares with
           zeros and not with the old picture. */
        SiI7181_setDviLinkMode(io);
        /* sample again from the phase the FPGA keeps */
        phase = fpga_readb(board, FPGA_PHASE);
        fpga_writeb(board, FPGA_PHASE, 0x00);
        /* Bit 0 goes low and then high, and only bit 1 of the old value survives: 0x02 becomes
           0x03 and 0x05 becomes 0x01. */
        fpga_writeb(board, FPGA_PHASE, (u8)(((phase < 0 ? 0 : phase) & 0x02) | 0x01));
        os_sleep(PHASE_SETTLE_MS);
        rc = read_record(io, record);
        if (rc < 0)
            return rc;
        /* The second reading is cached, since the first was taken before the link was selected
           again. */
        memcpy(sii->stats_cache, record, ADC_DVI_STATS_SIZE);
    }
    record[ADC_DVI_FLAGS] = 0;
    return ADC_DVI_TIMINGS_SIZE;
}

int harrier_SiI7181_get_timings(struct adc_io *io, void *buffer, u32 size)
{
    u8 *record = buffer;
    u32 syncs;
    int rc;

    if (size < ADC_DVI_TIMINGS_SIZE)
        return -EINVAL;
    syncs = harrier_Si7181_getsyncs(io);
    /* No sync is a valid answer: the caller gets an all-zero record and the full size, not an
       error. The cache is left alone. */
    if (!syncs) {
        fpga_writeb(io->board, FPGA_STATS, STATS_RESTART_FROZEN);
        fpga_writeb(io->board, FPGA_STATS, STATS_RUN);
        memset(record, 0, ADC_DVI_TIMINGS_SIZE);
        return ADC_DVI_TIMINGS_SIZE;
    }
    /* The link is set from the bridge's syncs before the first reading. If the statistics changed,
       the stored link mode decides again inside SiI7181_io_get_timings. */
    fpga_writeb(io->board, FPGA_LINK, syncs == SYNC_BOTH ? LINK_SELECT_DUAL : LINK_SELECT_SINGLE);
    rc = SiI7181_io_get_timings(io, record, size);
    if (rc < 0)
        return rc;
    /* The syncs read at the start replace those of the last reading, so the record agrees with the
       choice made above. */
    record[ADC_DVI_SYNC] = (u8)syncs;
    return ADC_DVI_TIMINGS_SIZE;
}

/* ---- tables */

const struct adc_desc adc_SiI7181_desc = {
    .name = "SiI7181",
    .flags = ADC_FLAG_DVI | ADC_FLAG_DUAL_LINK | ADC_FLAG_PARAMS_WITHOUT_MODE,
    .params_size = 1,
    .measure_mode = adc_measure_dvi_mode,
    .getparams = SiI7181_getparams,
    .property_support = SiI7181_property_support,
    .property_get = SiI7181_property_get,
    .property_set = SiI7181_property_set,
};

/* The getsyncs hook stays NULL, so SiI7181_io_getSyncs reads the FPGA register. */
const struct SiI7181_io_type adc_SiI7181_io_type = {
    .base = {
        .name = "SiI7181",
        .init = SiI7181_io_init,
        .get_timings = SiI7181_io_get_timings,
        .setparameters = SiI7181_io_setparameters,
    },
};

const struct SiI7181_io_type adc_SiI7181_harrier_io_type = {
    .base = {
        .name = "SiI7181(harrier)",
        .init = SiI7181_io_init,
        .get_timings = harrier_SiI7181_get_timings,
        .setparameters = SiI7181_io_setparameters,
    },
    .getsyncs = harrier_Si7181_getsyncs,
};
