/* The HDMI audio codec io, "ADV761X(audio)": the FPGA-side audio io with
 * the receiver's audio status (channel status, sample-rate changes) read
 * through the receiver's field operations and audio field descriptors. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <merlin/acodec_fpga.h>
#include <merlin/adv761x.h>

/* Adds an HDMI receiver to the shared FPGA audio io. Channel status read from the receiver is
   cached as a rate and a validity flag, and the format, detect and mute slots work from that
   cache. The shared code calls those slots while listing formats, detecting the source and
   deciding the mute, and the FPGA registers are reached through its helpers. The init slot must
   run first, since it sets up the receiver and takes the first reading. The receiver is borrowed:
   freeing the io leaves it alone. */
struct adv761x_acodec_io {
    struct acodec_fpga_io fpga;
    struct ADV761X *receiver;
    u32 receiver_rate;  /* from the last valid channel status */
    u32 receiver_valid; /* 1 while the channel status is valid linear PCM */
};

/* Channel-status sampling-frequency codes (IEC 60958). */
static const struct {
    /* The table also names rates that supported_rate refuses, such as 192000; those are cached but
       never offered or reported as a mode. */
    u8 code;
    u32 rate;
} cs_rates[] = {
    { 0, 44100 }, { 2, 48000 }, { 3, 32000 }, { 8, 88200 }, { 9, 768000 }, { 10, 96000 }, { 12, 176400 }, { 14, 192000 },
};

static struct adv761x_acodec_io *hdmi_of(struct acodec_io *io)
{
    return container_of(io, struct adv761x_acodec_io, fpga.head);
}

/* The rates the FPGA path carries. */
static int supported_rate(u32 rate)
{
    return rate == 32000 || rate == 44100 || rate == 48000 || rate == 88200 || rate == 96000;
}

static void ADV761X_acodec_io_detect_signal(struct adv761x_acodec_io *io)
{
    struct ADV761X *rx = io->receiver;

    /* The change bits are cleared before the status is read, so a change that arrives during the
       reads shows up again and makes adv761x_acodec_detect take another pass. */
    ADV761X_set_bit(rx, &ADV761X_NEW_SAMP_RT_CLR);
    ADV761X_set_bit(rx, &ADV761X_CS_DATA_VALID_CLR);
    if (ADV761X_read_bit(rx, &ADV761X_CS_DATA_VALID_RAW) &&
        ADV761X_read_bit(rx, &ADV761X_AUDIO_SAMPLE_PCKT_DET) && !ADV761X_read_bit(rx, &ADV761X_AUDIO_CS_FORMAT)) {
        u8 code = ADV761X_read_bits(rx, &ADV761X_AUDIO_CS_DATA_FREQ);
        io->receiver_valid = 1;
        /* A code that is not in the table leaves the previous rate in place. */
        for (size_t i = 0; i < ARRAY_SIZE(cs_rates); i++)
            if (cs_rates[i].code == code)
                io->receiver_rate = cs_rates[i].rate;
    } else {
        /* Only the validity drops; the last rate stays, so format lists and muting can still
           follow it while the signal is away. */
        io->receiver_valid = 0;
    }
}

static int adv761x_acodec_init(struct acodec_io *aio)
{
    struct adv761x_acodec_io *io = hdmi_of(aio);
    struct ADV761X *rx = io->receiver;

    ADV761X_init_hw(rx);
    ADV761X_clear_bit(rx, &ADV761X_TRI_AUDIO);
    ADV761X_write_bits(rx, &ADV761X_INTRQ_OP_SEL, 2);
    ADV761X_set_bit(rx, &ADV761X_CS_DATA_VALID_MB1);
    ADV761X_set_bit(rx, &ADV761X_NEW_SAMP_RT_MB1);
    ADV761X_set_bit(rx, &ADV761X_MAN_AUDIO_DL_BYPASS);
    ADV761X_set_bit(rx, &ADV761X_AUDIO_DELAY_LINE_BYPASS);
    ADV761X_write_bits(rx, &ADV761X_AUDIO_MUTE_SPEED, 1);
    /* Later detection rereads the status only when a change bit is set, so the starting state has
       to be read here. */
    ADV761X_acodec_io_detect_signal(io);
    return acodec_fpga_io_default_init(aio);
}

static int adv761x_acodec_get_jack_state(struct acodec_io *aio, int input)
{
    return ADV761X_read_bits(hdmi_of(aio)->receiver, &ADV761X_AUDIO_PCKT_DET) ? 3 : 0;
}

/* A usable receiver rate is offered whether or not the FPGA can supply silence, because the
   receiver can mute at its own rate. At 44100 with a table of 16 and 32 bits this gives two
   entries; at 192000 the shared default decides. */
static int adv761x_acodec_silence_formats(struct acodec_io *aio, struct aformat **list)
{
    struct adv761x_acodec_io *io = hdmi_of(aio);
    u32 rates[2] = { io->receiver_rate, 0 };

    if (supported_rate(io->receiver_rate))
        return acodec_fpga_io_generate_formats(aio, rates, list);
    return acodec_fpga_io_default_silence_formats(aio, list);
}

static int adv761x_acodec_detect(struct acodec_io *aio, struct amode *mode)
{
    struct adv761x_acodec_io *io = hdmi_of(aio);
    struct ADV761X *rx = io->receiver;

    /* Repeats until no change is pending, so the cached rate is a settled one; the limit of ten
       passes ends the loop for a source that keeps changing. With no change bit set, the cache is
       used as it is. */
    for (int i = 0; i < 10 && (ADV761X_read_bit(rx, &ADV761X_CS_DATA_VALID_ST) ||
                               ADV761X_read_bit(rx, &ADV761X_NEW_SAMP_RT_ST));
         i++)
        ADV761X_acodec_io_detect_signal(io);
    memset(mode, 0, sizeof(*mode));
    /* For an unsupported rate the mode stays zero, which the shared code treats as no source. */
    if (supported_rate(io->receiver_rate)) {
        mode->format = (struct aformat){ 2, io->receiver_rate, AFORMAT_S16_LE };
        /* The native rate is reported even without a valid signal; only the signal flag follows
           receiver_valid. */
        mode->flags = AMODE_NATIVE_RATE | (io->receiver_valid ? AMODE_SIGNAL : 0);
    }
    return 0;
}

/* In the source's own rate and layout the receiver mutes; otherwise the
 * FPGA plays silence in the capture format. */
static int adv761x_acodec_mute(struct acodec_io *aio, const struct aformat *format)
{
    struct adv761x_acodec_io *io = hdmi_of(aio);

    /* After a signal loss receiver_rate may still be 48000, so a 48000 stereo capture is muted in
       the receiver. A 44100 capture does not match and gets silence from the FPGA. */
    if (supported_rate(io->receiver_rate) && io->receiver_rate == format->rate && format->channels == 2) {
        ADV761X_set_bit(io->receiver, &ADV761X_MUTE_AUDIO);
        /* The FPGA mute is released so that only the receiver does the muting. */
        return acodec_fpga_set_mute(aio->target, 0);
    }
    return acodec_fpga_set_mute(aio->target, 1);
}

/* Releases both mutes, since the earlier mute may have used either one. */
static int adv761x_acodec_unmute(struct acodec_io *aio)
{
    ADV761X_clear_bit(hdmi_of(aio)->receiver, &ADV761X_MUTE_AUDIO);
    return acodec_fpga_set_mute(aio->target, 0);
}

/* The last four slots are called back by the shared FPGA code, which ignores the results of
   detect, mute and unmute. There is no volume or input slot. */
static const struct acodec_io_type adv761x_acodec_type = {
    .name = "ADV761X(audio)",
    .init = adv761x_acodec_init,
    .get_jack_state = adv761x_acodec_get_jack_state,
    .get_formats = acodec_fpga_io_default_get_formats,
    .set_format = acodec_fpga_io_default_set_format,
    .set_mute = acodec_fpga_io_default_set_mute,
    .detect_mode = acodec_fpga_io_detect_mode,
    .get_silence_formats = adv761x_acodec_silence_formats,
    .detect = adv761x_acodec_detect,
    .mute = adv761x_acodec_mute,
    .unmute = adv761x_acodec_unmute,
};

const struct acodec_desc acodec_adv7611 = {
    .name = "ADV7611(audio)", .volume_min = 0, .volume_max = 0, .volume_step = 1, .channels = 2,
    .get_formats = acodec_get_formats_from_io,
};

const struct acodec_desc acodec_adv7619 = {
    .name = "ADV7619(audio)", .volume_min = 0, .volume_max = 0, .volume_step = 1, .channels = 2,
    .get_formats = acodec_get_formats_from_io,
};

/* Frees the enclosing struct, not the embedded FPGA io, so it has to be the callback given to
   acodec_fpga_io_init. */
static void adv761x_acodec_free(struct acodec_io *aio)
{
    if (aio)
        kfree(hdmi_of(aio));
}

struct acodec_io *acodec_io_create_ADV761x(struct ADV761X *receiver, u8 address,
                                           const struct acodec_fpga_config *config)
{
    struct adv761x_acodec_io *io;

    if (!receiver)
        return NULL;
    io = kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return NULL;
    acodec_fpga_io_init(&io->fpga, receiver->board, address, config, &adv761x_acodec_type, adv761x_acodec_free);
    /* Setting the receiver after acodec_fpga_io_init is fine because that function only stores
       fields; the slots that use the receiver run later. */
    io->receiver = receiver;
    return &io->fpga.head;
}
