/* The Gen2 cards' audio inputs: which codec serves each one (the analog
 * TLV320s, saker's THAT5263 preamplifier in front of one of them, the HDMI
 * receivers' audio, the FPGA's SDI audio), the mixer controls the boards
 * add, the audio routing code of the digital inputs, and saker's board
 * extension with the SPI controller of its preamplifier. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/acodec.h>
#include <merlin/acodec_fpga.h>
#include <merlin/acodec_that5263.h>
#include <merlin/acodec_tlv320.h>
#include <merlin/agrabber.h>
#include <merlin/board.h>
#include <merlin/gen2.h>
#include <merlin/log.h>
#include <merlin/os.h>
#include <merlin/spi.h>

#define CAP_ANALOG_19 0x080000u /* fpga_caps: analog audio fitting */
#define CAP_ANALOG_20 0x100000u
/* Route 0 is a real code (lanner's and kite's SDI-A and saker's SDI use it), so an input with
   nothing to route needs this separate marker. AUDIO turns it into a NULL select hook. */
#define NO_ROUTE 0xFFu
#define PAD_EXPANDER 112
#define PAD_OUTPUT 1
#define PAD_POLARITY 2
#define PAD_CONFIG 3
#define SAKER_GAIN_OFFSET 1000
#define SAKER_EXTRA_GAIN 20000

/* An audio input's words: the engine's, then the creator's arguments. */
struct gen2_audio_input {
    /* The grabber's desc points at head.base inside this struct, and input_of steps back from
       there to the whole record. An agrabber_desc that is not embedded this way must not reach the
       functions that call input_of. */
    struct gen2_agrabber_desc head;
    u8 device;   /* the codec's I2C device id */
    u8 route;    /* the audio routing code, NO_ROUTE for none */
    u32 receiver; /* GEN2_RX_* of an HDMI input */
    const struct acodec_fpga_config *fpga;
    const struct acodec_desc *codec;
    u32 pad_bit; /* lanner: the input's bit in the pad expander */
};

/* Saker's extension wraps the common gen2_ext: shared code is handed &head, and saker_of gets back
   to the outer struct. It owns the GPIO lines and the SPI controller, which saker_hw_deinit gives
   back. */
struct saker_ext {
    struct gen2_ext head;
    struct os_gpio *lines[4]; /* clock, data in, data out, chip select */
    struct spi_controller *spi;
    /* Stays NULL until analog-a's codec is created; phantom_set drives its output through this
       pointer. */
    struct acodec_io *preamp; /* analog-a's THAT5263 */
    /* The last state driven successfully, 0 or 1. It is what phantom_get reports, so it must
       change only together with the output. */
    u32 phantom;
};

static const struct gen2_audio_input *input_of(struct agrabber *grabber)
{
    return container_of(grabber->desc, struct gen2_audio_input, head.base);
}

/* Each codec creator here, directly or through a helper, returns NULL when this is set, so without
   an FPGA no input gets a codec. */
static int fpga_absent(struct agrabber *grabber)
{
    return gen2_ext_of(grabber->base.board)->fpga_absent;
}

/* Valid only on a saker board, because only saker_board_init allocates a saker_ext around the
   common head; on another board the result would point at memory that is no saker_ext. */
static struct saker_ext *saker_of(struct board *board)
{
    return container_of(gen2_ext_of(board), struct saker_ext, head);
}

/* The grabber is embedded in the gen2_agrabber that gen2_agrabber_alloc obtained, so the pointer
   is converted back to the start of that allocation before kfree. */
static void gen2_agrabber_free(struct grabber *grabber)
{
    kfree(container_of(grabber, struct gen2_agrabber, base.base));
}

/* Zeroed memory leaves the fields not set here at 0 or NULL. The free hook is set at once, so
   whoever holds the grabber can release it without knowing its outer type. */
static struct agrabber *gen2_agrabber_alloc(const struct agrabber_desc *desc)
{
    struct gen2_agrabber *g = kzalloc(sizeof(*g), GFP_KERNEL);

    if (!g)
        return NULL;
    g->base.base.free = gen2_agrabber_free;
    return &g->base;
}

/* Installed as the select hook only for inputs whose route is not NO_ROUTE, so the marker value is
   never passed on as a routing code. */
static int select_route(struct agrabber *grabber)
{
    gen2_select_audio_codec(grabber, input_of(grabber)->route);
    return 0;
}

static int boolean_info(struct acodec_control_info *info)
{
    info->kind = ACODEC_CTL_BOOLEAN;
    info->range = (struct acodec_control_range){ 0, 1, 1 };
    return 0;
}

/* ---- the analog codecs */

struct acodec *gen2_TLV320_create(struct agrabber *grabber, u8 device, const struct ainput_list *list_a,
                                  const struct ainput_list *list_b, int full, const struct acodec_control_table *table,
                                  void *owner)
{
    struct board *board = grabber->base.board;
    /* The two fitting bits choose the input list: both set (0x180000) gives list_a, 0x080000 alone
       gives ainputs_tlv320_bo, 0x100000 alone gives list_b. With neither bit no analog fitting is
       present and no codec is created. */
    u32 caps = gen2_ext_of(board)->fpga_caps & (CAP_ANALOG_19 | CAP_ANALOG_20);
    const struct ainput_list *list = NULL;
    struct acodec_io *io;

    if (fpga_absent(grabber))
        return NULL;
    if (caps == (CAP_ANALOG_19 | CAP_ANALOG_20))
        list = list_a;
    else if (caps == CAP_ANALOG_19)
        list = &ainputs_tlv320_bo;
    else if (caps == CAP_ANALOG_20)
        list = list_b;
    if (!list)
        return NULL;
    /* The full flag picks the io variant here and the matching descriptor below. The two must
       change together, since the codec would otherwise be described by the wrong descriptor. */
    io = full ? acodec_io_create_TLV320_full(board, device, list) : acodec_io_create_TLV320(board, device, list);
    if (!io)
        return NULL;
    /* The control table is layered over the plain io, with owner as the context its callbacks
       receive. Without a table the TLV320 io is used as it is. */
    if (table)
        io = acodec_io_controls_create(io, table, owner);
    return acodec_default_create_locked(grabber, io, list, full ? &acodec_tlv320_full : &acodec_tlv320);
}

static struct acodec *harrier_gen2_create_TLV320(struct agrabber *grabber)
{
    return gen2_TLV320_create(grabber, input_of(grabber)->device, &ainputs_tlv320, &ainputs_tlv320_nb, 0, NULL,
                              NULL);
}

/* lanner: the pad switch of each analog input on an I2C port expander. */
static const char *const pad_ids[] = { "Pad Capture Switch", NULL };

static int pad_info(void *context, int index, struct acodec_control_info *info)
{
    return index == 0 ? boolean_info(info) : -EINVAL;
}

/* Reads the expander's output register and reduces this input's bit to 0 or 1. For lanner's
   analog-b the bit is 0x02, so a register value of 0x03 or 0x02 gives 1 and 0x01 gives 0. An
   access that doesn't return 1 is reported as -EINVAL. */
static int pad_get(void *context, int index, u64 *value)
{
    struct agrabber *grabber = context;
    u8 v;

    if (index != 0)
        return -EINVAL;
    if (gen2_hw_i2c_access(grabber->base.board, PAD_EXPANDER, PAD_OUTPUT, &v, 1, 1) != 1)
        return -EINVAL;
    *value = (v & input_of(grabber)->pad_bit) != 0;
    return 0;
}

/* Both analog inputs share one output register, so only this input's bit is modified. For
   analog-b, switching on passes the masks 0x02 and 0, switching off passes 0 and 0x02. Only the
   low 32 bits of value decide between on and off. */
static int pad_set(void *context, int index, u64 value)
{
    struct agrabber *grabber = context;
    u8 bit = (u8)input_of(grabber)->pad_bit;
    u64 now;
    int rc;

    if (index != 0)
        return -EINVAL;
    rc = gen2_i2c_modify_bits(grabber->base.board, PAD_EXPANDER, PAD_OUTPUT, (u32)value ? bit : 0,
                              (u32)value ? 0 : bit);
    /* the bit already as asked is no failure (modify_bits refuses a write
     * that changes nothing) */
    if (rc == -EINVAL && pad_get(context, 0, &now) == 0 && now == ((u32)value != 0))
        return 0;
    return rc;
}

static const struct acodec_control_table pad_controls = { "Pad", pad_ids, pad_info, pad_get, pad_set };

/* Reports whether the expander answers, and sets it up on the way. The chain stops at the first
   access that fails. 0xFC clears bits 0 and 1, the two pad bits lanner's inputs use. The output
   register is not written, so probing again for the second input leaves the first one's switch as
   it was. */
static int probe_pad_expander(struct board *board)
{
    u8 v, zero = 0x00, config = 0xFC;

    return gen2_hw_i2c_access(board, PAD_EXPANDER, 0, &v, 1, 1) == 1 &&
           gen2_hw_i2c_access(board, PAD_EXPANDER, PAD_POLARITY, &zero, 1, 0) == 1 &&
           gen2_hw_i2c_access(board, PAD_EXPANDER, PAD_CONFIG, &config, 1, 0) == 1;
}

static struct acodec *lanner_create_analog_audio_codec(struct agrabber *grabber)
{
    struct board *board = grabber->base.board;
    struct gen2_ext *ext = gen2_ext_of(board);
    const struct acodec_control_table *table = NULL;

    /* Without an answering expander the codec is still created, just without the pad switch. */
    if (!ext->fpga_absent && probe_pad_expander(board))
        table = &pad_controls;
    /* Setting both fitting bits before the call makes gen2_TLV320_create take its first list,
       ainputs_tlv320_bo, whatever the capabilities said before. The bits stay set in the board's
       shared extension. */
    ext->fpga_caps |= CAP_ANALOG_19 | CAP_ANALOG_20;
    return gen2_TLV320_create(grabber, input_of(grabber)->device, &ainputs_tlv320_bo, &ainputs_tlv320_binb, 1, table,
                              grabber);
}

/* The mixing TLV320s' "Input Mix Capture Enum": both inputs, the first or
 * the second. */
static const char *const saker_mix_items[] = { "RCA+Mic", "RCA", "Mic" };
/* The order is the value mix_get and mix_set use: 0 for both inputs, 1 for the first, 2 for the
   second. saker_mix_items follows the same order, and mix_info relies on exactly three names. */
static const char *const kite_mix_items[] = { "XLR+RCA", "XLR", "RCA" };

static int mix_info(const char *const *items, struct acodec_control_info *info)
{
    info->kind = ACODEC_CTL_ENUMERATED;
    info->item.count = 3;
    /* The caller supplies item.index, and anything above 2 is clamped to the last name: index 7 on
       saker gives "Mic". This keeps the lookup inside the three-entry array. */
    strlcpy(info->item.name, items[min_t(u32, info->item.index, 2)], sizeof info->item.name);
    return 0;
}

static int mix_get(struct acodec_io *io, u64 *value)
{
    /* A positive result counts as enabled; zero and negative results do not. Both inputs are
       tested together first, because checking the first alone would report the mixed setting as 1. */
    int first = acodec_io_tlv320_enabled_input(io, 0), second = acodec_io_tlv320_enabled_input(io, 1);

    if (first > 0 && second > 0)
        *value = 0;
    else if (first > 0)
        *value = 1;
    else if (second > 0)
        *value = 2;
    return 0;
}

static int mix_set(struct acodec_io *io, u64 value)
{
    u32 v = (u32)value;

    /* Both inputs are switched off first so that nothing of the earlier choice survives. Going
       from 1 to 2, for example, ends with only the second input on. */
    acodec_io_tlv320_enable_input(io, 0, 0);
    acodec_io_tlv320_enable_input(io, 1, 0);
    if (v == 0) {
        acodec_io_tlv320_enable_input(io, 0, 1);
        return acodec_io_tlv320_enable_input(io, 1, 1);
    }
    /* Values 1 and 2 map to TLV320 inputs 0 and 1, hence the minus one. */
    if (v == 1 || v == 2)
        return acodec_io_tlv320_enable_input(io, (int)v - 1, 1);
    return -EINVAL;
}

/* saker analog-a: the THAT5263 in front of a TLV320, its phantom power on
 * the preamplifier's channel-0 output. */
static const char *const phantom_ids[] = { "Phantom Power Capture Switch", NULL };

static int phantom_info(void *context, int index, struct acodec_control_info *info)
{
    return index == 0 ? boolean_info(info) : -EINVAL;
}

/* Answers from the stored state without asking the preamplifier. */
static int phantom_get(void *context, int index, u64 *value)
{
    struct saker_ext *s = context;

    if (index != 0)
        return -EINVAL;
    *value = s->phantom;
    return 0;
}

static int phantom_set(void *context, int index, u64 value)
{
    struct saker_ext *s = context;
    u32 on = (u32)value != 0;
    int rc;

    if (index != 0)
        return -EINVAL;
    /* The output is driven first and the state stored only on success, so after a failure
       phantom_get still reports the last setting that took effect. */
    rc = acodec_io_that5263_drive_gpio(s->preamp, 0, (int)on);
    if (rc < 0)
        return rc;
    s->phantom = on;
    return 0;
}

static const struct acodec_control_table saker_a_controls = {
    "Saker Analog A controls", phantom_ids, phantom_info, phantom_get, phantom_set,
};

/* Builds a chain: the TLV320 io, the THAT5263 io on top of it, then the phantom control on top of
   both. It needs the SPI controller from saker_board_init, as the preamplifier is reached through
   it. */
static struct acodec *saker_create_analog_a_audio_codec(struct agrabber *grabber)
{
    struct board *board = grabber->base.board;
    struct saker_ext *s = saker_of(board);
    struct acodec_io *adc, *preamp;
    struct acodec_desc *desc;
    s32 step;

    if (s->head.fpga_absent || !s->spi)
        return NULL;
    adc = acodec_io_create_TLV320_custom(board, input_of(grabber)->device, &ainputs_tlv320_bo, SAKER_GAIN_OFFSET,
                                         TLV320_FLAG_LINE_0DB);
    if (!adc)
        return NULL;
    preamp = acodec_io_create_THAT5263(adc, s->spi, 0, &acodec_tlv320, &desc);
    if (!preamp) {
        /* The preamplifier did not take over the TLV320 io, so it is still owned here and has to
           be freed. */
        acodec_io_free(adc);
        return NULL;
    }
    step = desc->volume_step;
    /* Raises the top volume by the extra gain and rounds up to a whole number of steps. With a
       maximum of 12000 and a step of 300, 32000 becomes 32299 / 300 = 107 steps, so 32100. The
       step must not be zero, and the change has to come before the codec is created from desc. */
    desc->volume_max = (desc->volume_max + SAKER_EXTRA_GAIN + step - 1) / step * step;
    /* Stored before the control table is attached, because phantom_set uses this pointer. The
       phantom state starts as off. */
    s->preamp = preamp;
    s->phantom = 0;
    return acodec_default_create_locked(grabber, acodec_io_controls_create(preamp, &saker_a_controls, s),
                                        &ainputs_tlv320_bo, desc);
}

/* saker analog-b: a mixing TLV320 with a switchable microphone bias. */
static const char *const saker_b_ids[] = { "Input Mix Capture Enum", "Mic BIAS Capture Switch", NULL };

/* The index follows the order of saker_b_ids: 0 is the input mix, 1 the microphone bias. The get
   and set functions use the same numbering, so a new control has to be added at the same position
   in all of them. */
static int saker_b_info(void *context, int index, struct acodec_control_info *info)
{
    switch (index) {
    case 0:
        return mix_info(saker_mix_items, info);
    case 1:
        return boolean_info(info);
    }
    return -EINVAL;
}

static int saker_b_get(void *context, int index, u64 *value)
{
    switch (index) {
    case 0:
        return mix_get(context, value);
    case 1:
        *value = acodec_io_tlv320_enabled_bias(context) > 0;
        return 0;
    }
    return -EINVAL;
}

static int saker_b_set(void *context, int index, u64 value)
{
    switch (index) {
    case 0:
        return mix_set(context, value);
    case 1:
        /* The context here is the TLV320 io itself, as mixing_codec passes it, unlike the phantom
           control, whose context is the saker_ext. */
        return acodec_io_tlv320_enable_bias(context, (u32)value != 0);
    }
    return -EINVAL;
}

static const struct acodec_control_table saker_b_controls = {
    "Saker Analog B Controls", saker_b_ids, saker_b_info, saker_b_get, saker_b_set,
};

/* A mixing TLV320 under a control table whose context is the TLV320 io. */
static struct acodec *mixing_codec(struct agrabber *grabber, const struct ainput_list *inputs, u32 flags, int bias,
                                   const struct acodec_control_table *table, const struct acodec_desc *desc)
{
    struct acodec_io *io = acodec_io_create_TLV320_custom(grabber->base.board, input_of(grabber)->device, inputs,
                                                          0, flags);
    if (!io)
        return NULL;
    if (fpga_absent(grabber)) {
        /* The io already exists when the FPGA is checked, so this path has to free it before
           giving up. */
        acodec_io_free(io);
        return NULL;
    }
    /* Turns the microphone bias on before the codec exists, so saker's analog-b starts with it
       enabled; kite passes 0 and leaves it alone. */
    if (bias)
        acodec_io_tlv320_enable_bias(io, 1);
    return acodec_default_create_locked(grabber, acodec_io_controls_create(io, table, io), inputs, desc);
}

/* Options 3 (mixing, line at 0 dB) are the basic map: its descriptor. */
static struct acodec *saker_create_analog_b_audio_codec(struct agrabber *grabber)
{
    return mixing_codec(grabber, &ainputs_tlv320_ubo, TLV320_FLAG_MIXING | TLV320_FLAG_LINE_0DB, 1,
                        &saker_b_controls, &acodec_tlv320);
}

/* kite: analog-a plain, analog-b mixing with "Input Mix Capture Enum". */
static struct acodec *kite_create_analog_a_audio_codec(struct agrabber *grabber)
{
    /* Unlike gen2_TLV320_create, the input list is fixed and the capability bits are not
       consulted. */
    struct acodec_io *io;

    if (fpga_absent(grabber))
        return NULL;
    io = acodec_io_create_TLV320_full(grabber->base.board, input_of(grabber)->device, &ainputs_tlv320_bo);
    return io ? acodec_default_create_locked(grabber, io, &ainputs_tlv320_bo, &acodec_tlv320_full) : NULL;
}

static const char *const kite_b_ids[] = { "Input Mix Capture Enum", NULL };

static int kite_b_info(void *context, int index, struct acodec_control_info *info)
{
    return index == 0 ? mix_info(kite_mix_items, info) : -EINVAL;
}

static int kite_b_get(void *context, int index, u64 *value)
{
    return index == 0 ? mix_get(context, value) : -EINVAL;
}

static int kite_b_set(void *context, int index, u64 value)
{
    return index == 0 ? mix_set(context, value) : -EINVAL;
}

static const struct acodec_control_table kite_b_controls = {
    "Kite Analog B Controls", kite_b_ids, kite_b_info, kite_b_get, kite_b_set,
};

/* The full-map flag goes with the full descriptor, while saker's analog-b, without that flag, uses
   the basic one. */
static struct acodec *kite_create_analog_b_audio_codec(struct agrabber *grabber)
{
    return mixing_codec(grabber, &ainputs_tlv320_bo, TLV320_FLAG_MIXING | TLV320_FLAG_FULL_MAP, 0, &kite_b_controls,
                        &acodec_tlv320_full);
}

/* ---- the digital codecs */

static const struct acodec_fpga_config fpga_v1a = { &acodec_fpga_api_v1a, 0, 0 };
static const struct acodec_fpga_config fpga_v1b = { &acodec_fpga_api_v1b, 0, 0 };
static const struct acodec_fpga_config gen2_sdi_config = { &acodec_fpga_api_unused, 0, 0 };

/* One creator serves all the HDMI inputs: the receiver, device id, FPGA config and codec
   descriptor come from the input's own record, so another such input needs only a new HDMI()
   entry. */
static struct acodec *create_digital_audio_codec(struct agrabber *grabber)
{
    const struct gen2_audio_input *in = input_of(grabber);
    struct acodec_io *io;

    if (fpga_absent(grabber))
        return NULL;
    io = acodec_io_create_ADV761x(gen2_receiver(grabber->base.board, in->receiver), in->device, in->fpga);
    return io ? acodec_default_create_locked(grabber, io, &ainputs_adv761x, in->codec) : NULL;
}

/* Reads nothing from the gen2_audio_input record, which is why SDI() can leave device, receiver,
   config and descriptor at zero. */
struct acodec *gen2_sdi_create_audio_codec(struct agrabber *grabber)
{
    struct acodec_io *io;

    if (fpga_absent(grabber))
        return NULL;
    io = acodec_io_create_OSPREY(grabber->base.board, &gen2_sdi_config);
    return io ? acodec_default_create_locked(grabber, io, &ainputs_osprey, &acodec_osprey) : NULL;
}

/* ---- the inputs */

#define AUDIO(sym, name, lab, engine_, creator, dev, route_, rx, cfg, desc_, pad) \
    static const struct gen2_audio_input sym = { \
        { { .id = name, .label = lab, .alloc = gen2_agrabber_alloc, .create_codec = creator, \
            .select = (route_) == NO_ROUTE ? NULL : select_route }, \
          &engine_ }, \
        dev, route_, rx, cfg, desc_, pad, \
    }
/* Analog inputs have no route and so no select hook. Config and descriptor are NULL because the
   analog creators name their descriptors themselves. */
#define ANALOG(sym, name, lab, engine_, creator, dev, pad) \
    AUDIO(sym, name, lab, engine_, creator, dev, NO_ROUTE, 0, NULL, NULL, pad)
/* Takes the config and descriptor by name and adds the address operator itself, so objects have to
   be passed, not pointers. */
#define HDMI(sym, name, lab, engine_, dev, route_, rx, cfg, desc_) \
    AUDIO(sym, name, lab, engine_, create_digital_audio_codec, dev, route_, rx, &cfg, &desc_, 0)
#define SDI(sym, name, lab, engine_, route_) \
    AUDIO(sym, name, lab, engine_, gen2_sdi_create_audio_codec, 0, route_, 0, NULL, NULL, 0)

ANALOG(harrier2_analog, "analog", "Analog Audio", gen2_harrier2_audio[0], harrier_gen2_create_TLV320, 24, 0);
HDMI(harrier2_hdmi, "hdmi-audio", "HDMI Audio", gen2_harrier2_audio[1], 128, NO_ROUTE, GEN2_RX_A, fpga_v1a,
     acodec_adv7611);
SDI(harrier2_sdi, "sdi-audio", "SDI Audio", gen2_harrier2_audio[2], NO_ROUTE);

ANALOG(lanner_analog_a, "analog-a", "Analog-A Audio", gen2_lanner_audio[0], lanner_create_analog_audio_codec, 138,
       0x01);
ANALOG(lanner_analog_b, "analog-b", "Analog-B Audio", gen2_lanner_audio[1], lanner_create_analog_audio_codec, 139,
       0x02);
/* Within a board the routing codes differ per input: on lanner SDI uses 0 and 1, HDMI 2 and 3. A
   repeated code would make two inputs select the same audio source. */
HDMI(lanner_hdmi_a, "hdmi-a-audio", "HDMI-A Audio", gen2_lanner_audio[2], 128, 2, GEN2_RX_A, fpga_v1a,
     acodec_adv7611);
HDMI(lanner_hdmi_b, "hdmi-b-audio", "HDMI-B Audio", gen2_lanner_audio[3], 129, 3, GEN2_RX_B, fpga_v1b,
     acodec_adv7611);
SDI(lanner_sdi_a, "sdi-a-audio", "SDI-A Audio", gen2_lanner_audio[4], 0);
SDI(lanner_sdi_b, "sdi-b-audio", "SDI-B Audio", gen2_lanner_audio[5], 1);

ANALOG(saker_analog_a, "analog-a", "Analog-A Audio", gen2_saker_audio[0], saker_create_analog_a_audio_codec, 138, 0);
ANALOG(saker_analog_b, "analog-b", "Analog-B Audio", gen2_saker_audio[1], saker_create_analog_b_audio_codec, 139, 0);
/* crossed like the video inputs: "A" is receiver B */
HDMI(saker_hdmi_a, "hdmi-a-audio", "HDMI-A Audio", gen2_saker_audio[2], 129, 3, GEN2_RX_B, fpga_v1b, acodec_adv7611);
HDMI(saker_hdmi_b, "hdmi-b-audio", "HDMI-B Audio", gen2_saker_audio[3], 128, 2, GEN2_RX_A, fpga_v1a, acodec_adv7611);
SDI(saker_sdi, "sdi-audio", "SDI Audio", gen2_saker_audio[4], 0);

HDMI(kite_hdmi4k_a, "hdmi4k-a-audio", "HDMI4K-A Audio", gen2_kite_audio[0], 160, 4, GEN2_RX_4K_A, fpga_v1a,
     acodec_adv7619);
HDMI(kite_hdmi4k_b, "hdmi4k-b-audio", "HDMI4K-B Audio", gen2_kite_audio[1], 161, 5, GEN2_RX_4K_B, fpga_v1b,
     acodec_adv7619);
HDMI(kite_hdmi_a, "hdmi-a-audio", "HDMI-A Audio", gen2_kite_audio[2], 128, 2, GEN2_RX_A, fpga_v1a, acodec_adv7611);
HDMI(kite_hdmi_b, "hdmi-b-audio", "HDMI-B Audio", gen2_kite_audio[3], 129, 3, GEN2_RX_B, fpga_v1b, acodec_adv7611);
SDI(kite_sdi4k_a, "sdi4k-a-audio", "SDI4K-A Audio", gen2_kite_audio[4], 0);
SDI(kite_sdi4k_b, "sdi4k-b-audio", "SDI4K-B Audio", gen2_kite_audio[5], 1);
ANALOG(kite_analog_a, "analog-a", "Analog-A Audio", gen2_kite_audio[6], kite_create_analog_a_audio_codec, 138, 0);
ANALOG(kite_analog_b, "analog-b", "Analog-B Audio", gen2_kite_audio[7], kite_create_analog_b_audio_codec, 139, 0);

/* In this and the following tables an input's position equals the index of its engine in the
   board's gen2_*_audio array, for example 6 for kite's analog-a. Keep both in step when adding or
   moving inputs. */
const struct agrabber_desc *const gen2_board_harrier2_audio[3] = {
    &harrier2_analog.head.base, &harrier2_hdmi.head.base, &harrier2_sdi.head.base,
};
const struct agrabber_desc *const gen2_board_lanner_audio[6] = {
    &lanner_analog_a.head.base, &lanner_analog_b.head.base, &lanner_hdmi_a.head.base,
    &lanner_hdmi_b.head.base,   &lanner_sdi_a.head.base,    &lanner_sdi_b.head.base,
};
const struct agrabber_desc *const gen2_board_saker_audio[5] = {
    &saker_analog_a.head.base, &saker_analog_b.head.base, &saker_hdmi_a.head.base,
    &saker_hdmi_b.head.base,   &saker_sdi.head.base,
};
const struct agrabber_desc *const gen2_board_kite_audio[8] = {
    &kite_hdmi4k_a.head.base, &kite_hdmi4k_b.head.base, &kite_hdmi_a.head.base,  &kite_hdmi_b.head.base,
    &kite_sdi4k_a.head.base,  &kite_sdi4k_b.head.base,  &kite_analog_a.head.base, &kite_analog_b.head.base,
};

/* ---- saker's board extension */

#define SAKER_GPIO_CLOCK 418
#define SAKER_GPIO_DATA_IN 421
#define SAKER_GPIO_DATA_OUT 422
#define SAKER_GPIO_CS 419

/* The controller is freed before the GPIO lines because it was built on them and drives the bus
   through them. Clearing the pointers leaves no stale references in the extension. */
static void saker_hw_deinit(struct saker_ext *s)
{
    if (s->spi && s->spi->free)
        s->spi->free(s->spi);
    s->spi = NULL;
    for (int i = 0; i < 4; i++) {
        os_gpio_delete(s->lines[i]);
        s->lines[i] = NULL;
    }
}

/* The release hook of the common extension. The SPI controller and lines go first, since their
   pointers live in the structure freed last. */
static void saker_free_ext(struct gen2_ext *ext)
{
    struct saker_ext *s = container_of(ext, struct saker_ext, head);

    saker_hw_deinit(s);
    kfree(s);
}

/* saker captures with the FPGA it has as long as one answers. */
void *saker_board_init(struct board *board, const struct board_desc *desc)
{
    struct saker_ext *s = kzalloc(sizeof(*s), GFP_KERNEL);

    if (!s)
        return NULL;
    /* The release hook is not set yet and no line exists, so a plain kfree is enough on this path. */
    if (!gen2_board_init2(board, &s->head, desc)) {
        kfree(s);
        return NULL;
    }
    /* Set before the lines are created, so that the extension's own cleanup is in place when a
       later failure goes through gen2_free_ext. */
    s->head.release = saker_free_ext;
    /* If an upgrade is asked for but the FPGA answers, the request is marked as done and the
       replacement flag dropped, so the board goes on with the FPGA it has. With an absent FPGA the
       status stays as it was. */
    if ((board->status & BOARD_STATUS_UPGRADE_REQUIRED) && !s->head.fpga_absent) {
        board->status = BOARD_STATUS_UPGRADE_DONE;
        s->head.replace_needed = 0;
    }
    s->lines[0] = os_gpio_create_out(SAKER_GPIO_CLOCK, 0, 0);
    s->lines[1] = os_gpio_create_in(SAKER_GPIO_DATA_IN, 0);
    s->lines[2] = os_gpio_create_out(SAKER_GPIO_DATA_OUT, 0, 0);
    s->lines[3] = os_gpio_create_out(SAKER_GPIO_CS, 0, 1);
    if (s->lines[0] && s->lines[1] && s->lines[2] && s->lines[3])
        s->spi = spi_controller_create_bitbang(s->lines[0], s->lines[1], s->lines[2], s->lines[3], NULL);
    /* Covers two failures at once: if a line is missing the controller is never created and spi
       keeps its NULL from kzalloc, and if creation fails it is NULL as well. */
    if (!s->spi) {
        kslcom_log(3, "Saker: can't allocate SPI controller\n");
        gen2_free_ext(&s->head);
        /* The extension has just been given up, so the board must not keep a pointer to it. */
        board->family_state = NULL;
        return NULL;
    }
    /* Callers get the common head, not the saker_ext; saker_of and saker_free_ext convert it back. */
    return &s->head;
}
