/* The SDI audio codec io, "OSPREY(audio)": the FPGA-side audio io with the
 * FPGA SDI block's status registers. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/acodec_fpga.h>
#include <merlin/fpga.h>

/* Describes an FPGA audio io whose incoming rate is read back from two status registers. Creation,
   formats and mute go to the shared acodec_fpga_io helpers, so only init and detection have code
   of their own here. */
#define OSPREY_AUDIO_ADDRESS 0x60

static int osprey_acodec_init(struct acodec_io *io)
{
    fpga_writeb(io->target, ACODEC_FPGA_SDI_CONTROL, 0);
    return acodec_fpga_io_default_init(io);
}

static int osprey_acodec_detect(struct acodec_io *io, struct amode *mode)
{
    /* The rate register's value is the index into this table, so code 1 means 44100 Hz and the
       order must not change. */
    static const u32 rates[] = { 48000, 44100, 32000 };
    int status = fpga_readb(io->target, ACODEC_FPGA_SDI_STATUS);
    int code = fpga_readb(io->target, ACODEC_FPGA_SDI_RATE);

    memset(mode, 0, sizeof(*mode));
    /* A failed read is negative and can still pass the bit test, so the sign is checked first. No
       signal, or a code past the table, leaves the zeroed mode and returns 0. */
    if (status < 0 || !(status & 0x3) || code < 0 || code >= (int)ARRAY_SIZE(rates))
        return 0;
    mode->format = (struct aformat){ 2, rates[code], AFORMAT_S16_LE };
    mode->flags = AMODE_SIGNAL | AMODE_NATIVE_RATE;
    return 0;
}

static const struct acodec_io_type osprey_acodec_type = {
    .name = "OSPREY(audio)",
    .init = osprey_acodec_init,
    .get_formats = acodec_fpga_io_default_get_formats,
    .set_format = acodec_fpga_io_default_set_format,
    .set_mute = acodec_fpga_io_default_set_mute,
    .detect_mode = acodec_fpga_io_detect_mode,
    .get_silence_formats = acodec_fpga_io_default_silence_formats,
    .detect = osprey_acodec_detect,
    .mute = acodec_fpga_io_mute_on,
    .unmute = acodec_fpga_io_mute_off,
};

const struct acodec_desc acodec_osprey = {
    .name = "OSPREY(audio)", .volume_min = 0, .volume_max = 0, .volume_step = 1, .channels = 0,
    .get_formats = acodec_get_formats_from_io,
};

struct acodec_io *acodec_io_create_OSPREY(struct board *target, const struct acodec_fpga_config *config)
{
    return acodec_fpga_io_create(target, OSPREY_AUDIO_ADDRESS, config, &osprey_acodec_type);
}
