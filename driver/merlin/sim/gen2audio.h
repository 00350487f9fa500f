/* The audio of a Gen2 card behind its FPGA (gen2fpga.h): per audio input a
 * ring of 256 pages of 4 KB in the FPGA's memory from the input's base,
 * filled on the virtual clock with the tone (audioring.h) at the rate and
 * level the chips in front give, its 8-bit page counter in a field of a
 * BAR 0 register (what the driver writes into the field is where it has
 * read to: the input's ready bit stays up while the counter differs), the
 * ring's reset bit in the same register; the FPGA's audio registers
 * (fpga_audio.h), whose capture enable serves the digital input the audio
 * select register (FPGA register 0x18) routes; the chips: the TLV320s on
 * the card's buses, saker's THAT5263 on GPIO lines 418 (clock), 422 (data)
 * and 419 (chip select, active low), lanner's pad expander (0x70, input
 * port 0, output port 1, polarity 2, configuration 3). The HDMI inputs'
 * audio comes from the card's receivers (adv761x_model_set_audio), the SDI
 * inputs' from the FPGA's SDI block, whose status registers show the SDI
 * input the audio select register routes (harrier2's one SDI input
 * always): each SDI input's source is set with gen2audio_set_sdi. */
#ifndef GEN2AUDIO_H
#define GEN2AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The analog inputs' source at first: a quiet line, which their codecs'
 * default gains bring into range (the digital inputs' is the tone's
 * default). */
#define GEN2AUDIO_ANALOG_DBFS (-70.0)

struct gen2audio;
struct gen2fpga;
struct gen2fpga_input;
struct adv761x_model;
struct tlv320_model;
struct that5263_model;
struct fpga_audio_model;
struct audioring_block;

/* The rings' ready and interrupt bits, for the FPGA's inputs; how many. */
unsigned gen2audio_inputs(uint16_t device, struct gen2fpga_input *out, unsigned max);
/* NULL for a device without audio inputs. receivers: ADV7611 A, B, then
 * kite's ADV7619s. */
struct gen2audio *gen2audio_create(struct gen2fpga *fpga, uint16_t device, struct adv761x_model *const receivers[4]);
void gen2audio_destroy(struct gen2audio *a);

/* The test's view, by the input's name; -1 or NULL for one it lacks. */
int gen2audio_ring(struct gen2audio *a, const char *input);
struct audioring_block *gen2audio_rings(struct gen2audio *a);
int gen2audio_set_tone(struct gen2audio *a, const char *input, double freq_hz, double level_dbfs);
/* What an SDI audio input's source gives the SDI block: its audio status
 * bits (0: none) and rate code; -1 for an input that is not one. */
int gen2audio_set_sdi(struct gen2audio *a, const char *input, uint8_t status, uint8_t rate_code);
struct tlv320_model *gen2audio_tlv320(struct gen2audio *a, const char *input);
struct that5263_model *gen2audio_preamp(struct gen2audio *a);
struct fpga_audio_model *gen2audio_fpga_audio(struct gen2audio *a);
/* lanner's pad expander: a register, and whether it answers. */
uint8_t gen2audio_pad(struct gen2audio *a, uint8_t reg);
void gen2audio_pad_fitted(struct gen2audio *a, int on);

#ifdef __cplusplus
}
#endif

#endif
