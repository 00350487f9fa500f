/* The SDI standards a signal generator sends to the FPGA's OSPREY
 * receiver (an SDI design of the video input block, videoin.h): each
 * one's timing and the format code and flags the receiver decodes from
 * it (low nibble of the code the picture format, high nibble the frame
 * rate; flags 0x01 or 0x10 progressive, 0x18 rate doubled, 0x20 a 4K
 * picture at half size per link, bits 1-3 the rate class: 2 SD, 4 HD,
 * 8 3G). */
#ifndef SIM_OSPREY_H
#define SIM_OSPREY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct videoin_signal;
struct videoin_format;

struct osprey_standard {
    const char *name;
    uint32_t pixel_clock_hz;
    uint16_t width, hfp, hsync, hbp;
    uint16_t height, vfp, vsync, vbp; /* vertical per field */
    int interlaced;
    uint8_t code, flags;
};

/* The flags of a 4K picture carried at half size per link: only a 4K SDI
 * receiver locks to such a standard. */
#define OSPREY_FLAGS_4K 0x60

/* Every standard, ending with an entry without a name. */
extern const struct osprey_standard osprey_standards[];
const struct osprey_standard *osprey_find(const char *name);
/* The standard's signal at that many pixels a clock and its format: 0,
 * or -1 for an unknown name. */
int osprey_signal(const char *name, uint32_t pixels_per_clock, struct videoin_signal *signal,
                  struct videoin_format *format);

#ifdef __cplusplus
}
#endif

#endif
