/* Registers of the test card, shared by its model (testcard.c) and the
 * test family that drives it (testfamily.c). BAR 0 holds them; BAR 4 is
 * claimed but unused. */
#ifndef TESTCARD_REGS_H
#define TESTCARD_REGS_H

#define TESTCARD_BAR0_SIZE 0x1000
/* The test card's PCI subsystem device: its models are the test family's. */
#define TESTCARD_SUBDEVICE 0x7E57
#define TESTCARD_BAR4_SIZE 0x100

#define TC_ID 0x000          /* vendor << 16 | device */
#define TC_SERIAL 0x004
#define TC_IRQ_STATUS 0x008  /* pending causes; write 1 to clear */
#define TC_IRQ_ENABLE 0x010
#define TC_CONTROL 0x014     /* bit 0: the hardware init is to fail */
#define TC_INPUTS 0x018      /* inputs present: bits 0-7 video, 8-15 audio */
#define TC_SCRATCH 0x020
#define TC_SCRATCH16 0x024   /* two bytes */
#define TC_SCRATCH8 0x026    /* one byte */
#define TC_GPIO_BASE 0x028   /* the first of the card's GPIO lines (the preamplifier's), 0 for none */

/* FPGA configuration port: start with the image size, packets fetched by
 * DMA from a bus address, end. */
#define TC_CFG_CONTROL 0x040 /* 1 start, 2 packet, 3 end */
#define TC_CFG_SIZE 0x044
#define TC_CFG_ADDR_LO 0x048
#define TC_CFG_ADDR_HI 0x04C
#define TC_CFG_BYTES 0x050
#define TC_CFG_BITS 0x054
#define TC_CFG_STATUS 0x058  /* bit 0 configured, bit 1 error */

/* I2C controller: up to 64 bytes per transfer; written data from the data
 * window, read data by DMA to a bus address. */
#define TC_I2C_DEVICE 0x080
#define TC_I2C_REG 0x084
#define TC_I2C_COUNT 0x088
#define TC_I2C_CONTROL 0x08C /* 1 write, 2 read */
#define TC_I2C_STATUS 0x090  /* bit 0: NACK */
#define TC_I2C_ADDR_LO 0x094
#define TC_I2C_ADDR_HI 0x098
#define TC_I2C_DATA 0x100    /* 64 byte registers */
#define TC_I2C_MAX 64

/* Scatter-gather image engine: a table of descriptors {u64 bus, u32
 * length, u32 0} read by DMA; the frame is written through them and the
 * frame interrupt raised. */
#define TC_DMA_DESC_LO 0x0C0
#define TC_DMA_DESC_HI 0x0C4
#define TC_DMA_DESC_COUNT 0x0C8
#define TC_DMA_CONTROL 0x0CC /* 1 start, 2 reset */
#define TC_DMA_STATUS 0x0D0  /* bit 0 busy, bit 1 done, bit 2 error */
#define TC_DMA_FRAMES 0x0D4
#define TC_DMA_DESC_SIZE 16

/* The FPGA's audio rings (audioring_regs.h), one per audio input, at
 * TC_AUDIO + their offsets. */
#define TC_AUDIO 0x200
#define TC_AUDIO_INPUTS 2

/* FPGA registers, one byte each, at TC_FPGA + register. Until the FPGA is
 * configured they read 0xFF. The video input bank (videoin.h: statistics,
 * capture window, sampling phase, ...) is the selected input's. */
#define TC_FPGA 0x400
#define TC_FPGA_MEASURE 0x42
#define TC_FPGA_CAPTURE 0xC1 /* the input bank's phase register; bit 0 enables capture */
#define TC_FPGA_INPUT 0xC3   /* the video input whose bank the registers reach */
#define TC_FPGA_GP_LOW 0xC9
#define TC_FPGA_GP_HIGH 0xCA
#define TC_FPGA_AUDIO_INPUT 0xD0 /* the audio input the shared audio path serves */
/* The card's unique ids, shifted out one bit per read (bit 0), most
 * significant first: a write with bit 0 set and then one with it clear
 * loads id 0, or id 1 when bit 1 is set too. */
#define TC_FPGA_UNIQUE_ID 0xCF
#define TC_FPGA_VERSION 0xFE
#define TC_VIDEO_INPUTS 2

#define TC_IRQ_FRAME 0x1u
#define TC_IRQ_AUDIO 0x2u
#define TC_IRQ_ALL 0x3u

#define TC_CONTROL_FAIL_INIT 0x1u

/* What each audio input of a model carries: a TLV320 at TC_TLV320_ADDR,
 * the same behind a THAT5263 preamplifier on the card's GPIO lines, the
 * HDMI receiver's audio (an ADV7611 with its IO map at TC_HDMI_IO_ADDR and
 * its HDMI map at TC_HDMI_MAP_ADDR, where the chip's set-up puts it) or
 * the FPGA's SDI audio, the last two through the FPGA audio registers. */
#define TC_AUDIO_NONE 0
#define TC_AUDIO_TLV320 1
#define TC_AUDIO_PREAMP 2
#define TC_AUDIO_HDMI 3
#define TC_AUDIO_SDI 4

static inline int testcard_audio_kind(unsigned device, unsigned input)
{
    switch (device) {
    case 0x3A00:
    case 0x3E00:
        return input == 0 ? TC_AUDIO_TLV320 : TC_AUDIO_NONE;
    case 0x3B00:
        return input == 0 ? TC_AUDIO_TLV320 : input == 1 ? TC_AUDIO_HDMI : TC_AUDIO_NONE;
    case 0x3D00:
        return input == 0 ? TC_AUDIO_HDMI : TC_AUDIO_NONE;
    case 0x6000:
        return input == 0 ? TC_AUDIO_PREAMP : input == 1 ? TC_AUDIO_SDI : TC_AUDIO_NONE;
    }
    return TC_AUDIO_NONE;
}

#define TC_TLV320_ADDR(input) (0x18 + (input))
#define TC_HDMI_IO_ADDR 0x4A
#define TC_HDMI_MAP_ADDR 0x34
/* The preamplifier's lines from TC_GPIO_BASE: clock, data in, data out,
 * chip select (active low). */
#define TC_GPIO_LINES 4

/* The FPGA image version the family carries. */
#define TESTCARD_FPGA_VERSION 0x21
/* The models whose FPGA loads from the card's own flash; the others are
 * configured by the driver. */
#define TESTCARD_FLASH_LOADED(device) ((device) >= 0x3D00)

#endif
