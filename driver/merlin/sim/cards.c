/* The table of simulated cards. */
#include "cards.h"

#include <stdio.h>
#include <string.h>

#include "gen2card.h"
#include "tvp5150.h"
#include "gn4124card.h"
#include "merlincard.h"
#include "testcard.h"
#include "testcard_regs.h"

/* Offers ready-made simulated cards by name, each a table row with texts for its description and
   inputs and the functions that handle it. A plug function builds a card model, gives it serial
   1000 + index, and connects the signals the row promises. Its result is an untyped pointer that
   must go back to the unplug and control functions of the same row. merlin_sim_card_find gets a
   row from its name. */
static void *test_plug(unsigned index)
{
    struct testcard_options opt = { 0 };
    opt.device = 0x3A00;
    opt.irq = 10;
    opt.serial = 1000 + index;
    return testcard_create(&opt);
}

/* The Gen2 model with an FPGA of another version than the family carries,
 * one video input fitted: it shows the placeholder picture until upgraded. */
static void *placeholder_plug(unsigned index)
{
    struct testcard_options opt = { 0 };
    opt.device = 0x3D00;
    opt.irq = 10;
    opt.serial = 1000 + index;
    opt.inputs = 0x0101;
    /* One less than the constant guarantees a mismatch, whatever version the constant is raised
       to. */
    opt.fpga_version = TESTCARD_FPGA_VERSION - 1;
    return testcard_create(&opt);
}

/* Adapts the typed destroy function to the untyped pointer of the table; it fits both rows built
   with testcard_create. */
static void test_unplug(void *card)
{
    testcard_destroy(card);
}

/* Options not named here stay zero. It connects no signal, so callers add their own, and they must
   test the result for NULL before using the card. */
static struct gen2card *gen2_make(uint16_t device, unsigned index, uint32_t caps)
{
    struct gen2card_options opt = { 0 };

    opt.device = device;
    opt.irq = 11;
    opt.serial = 1000 + index;
    opt.probe = 1;
    opt.caps = caps;
    return gen2card_create(&opt);
}

/* For cards with one main source. It returns NULL when the card could not be created, so a caller
   that connects more must check first. */
static void *gen2_plug(uint16_t device, unsigned index, const char *input, const struct videoin_signal *timing)
{
    struct gen2card *card = gen2_make(device, index, 0);

    if (card)
        gen2card_plug(card, input, timing);
    return card;
}

/* Both HDMI inputs carry the source. */
static void *hdmi_plug(unsigned index)
{
    /* The helper connects just one input, so the second is added here, and only if there is a
       card. */
    struct gen2card *card = gen2_plug(0x3E00, index, "hdmi-a", &gen2card_1080p60);
    if (card)
        gen2card_plug(card, "hdmi-b", &gen2card_1080p60);
    return card;
}

static void *hdmi4k_plug(unsigned index)
{
    return gen2_plug(0x3F00, index, "hdmi4k-a", &gen2card_2160p30);
}

/* A lanner whose FPGA runs another design than the driver's: the
 * placeholder picture until its flash is upgraded. */
static void *gen2_outdated_plug(unsigned index)
{
    /* Filled in by hand because gen2_make has no parameter for the FPGA version. */
    struct gen2card_options opt = { 0 };

    opt.device = 0x3E00;
    opt.irq = 11;
    opt.serial = 1000 + index;
    opt.fpga_version = 0x02549491;
    opt.probe = 1;
    return gen2card_create(&opt);
}

/* lanner: the table's 1280x1024 at 60 Hz on VGA-A, the digitiser's
 * test picture */
static void *vga_plug(unsigned index)
{
    return gen2_plug(0x3E00, index, "vga-a", &gen2card_1280x1024p60);
}

/* lanner: 1080i60 on SDI-A */
static void *sdi_plug(unsigned index)
{
    struct gen2card *card = gen2_make(0x3E00, index, 0);
    /* Either the card comes back with its signal connected or the caller gets NULL; a card whose
       SDI input refused the standard is destroyed, not leaked. */
    if (card && gen2card_plug_sdi(card, "sdi-a", "1080i60") == 0)
        return card;
    gen2card_destroy(card);
    return NULL;
}

static void *saker_plug(unsigned index)
{
    struct gen2card *card = gen2_plug(0x6000, index, "hdmi-a", &gen2card_1080p60);
    /* The checks run left to right and stop at the first failure, so the two later inputs are
       tried only on an existing card. If one refuses its signal the whole card is given up, as the
       table row promises all three. */
    if (card && gen2card_plug(card, "hdmi-b", &gen2card_720p50) == 0 && gen2card_plug_sdi(card, "sdi", "1080p30") == 0)
        return card;
    gen2card_destroy(card);
    return NULL;
}

/* harrier2 with its decoder: DVI on the VGA/DVI input, SDI, and an NTSC
 * composite signal on the pin the decoder decodes from power-on (A) */
static void *harrier2_plug(unsigned index)
{
    /* The decoder capability must be requested here, as the code below fetches the decoder from
       the card. */
    struct gen2card *card = gen2_make(0x3D00, index, GEN2CARD_CAP_DECODER);

    if (!card)
        return NULL;
    /* Must come after the NULL check, since it reaches into the card. The other two signals
       follow, and a refusal by either destroys the card. */
    tvp5150_model_connect(gen2card_decoder(card), 0, TVP5150_PIN_COMPOSITE, 1);
    if (gen2card_plug(card, "vga", &gen2card_1080p60) == 0 && gen2card_plug_sdi(card, "sdi", "720p60") == 0)
        return card;
    gen2card_destroy(card);
    return NULL;
}

/* 1920x1080p60 over one DVI link: what the FPGA takes from a single-link
 * receiver at four pixels a clock. */
static const struct videoin_signal harrier_1080p60 = { 148500000, 1920, 88, 44, 148, 1080, 4, 5, 36, 0, 4 };

static void *harrier_plug(unsigned index)
{
    /* This card has its own model and options type, so the gen2 helpers cannot build it and it
       needs its own unplug function. */
    struct gn4124card_options opt = { 0 };
    struct gn4124card *card;

    opt.device = 0x3B00;
    opt.irq = 12;
    opt.serial = 1000 + index;
    opt.probe = 1;
    card = gn4124card_create(&opt);
    if (!card)
        return NULL;
    /* The timing gives 60 Hz: 1920 + 88 + 44 + 148 = 2200 pixels a line, 1080 + 4 + 5 + 36 = 1125
       lines, and 148500000 / (2200 * 1125) = 60. */
    gn4124card_plug_dvi(card, &harrier_1080p60, 0);
    /* an NTSC composite signal on the pin the decoder decodes from
     * power-on (A), as on harrier2 */
    tvp5150_model_connect(gn4124card_decoder(card), 0, TVP5150_PIN_COMPOSITE, 1);
    return card;
}

/* Fits only cards from gn4124card_create. The untyped pointer lets the compiler accept any card,
   so a table row must pair matching functions. */
static void harrier_unplug(void *card)
{
    gn4124card_destroy(card);
}

/* The VGA input carries the source. */
static void *merlin_plug(unsigned index)
{
    /* Device 0x3A00 is also used by test_plug, but the model behind it is another one, so the two
       cards need different unplug functions. */
    struct merlincard_options opt = { 0 };
    struct merlincard *card;

    opt.device = 0x3A00;
    opt.irq = 12;
    opt.serial = 1000 + index;
    opt.probe = 1;
    card = merlincard_create(&opt);
    if (card)
        merlincard_plug(card, &merlincard_xga, &merlincard_xga_format);
    return card;
}

static void merlin_unplug(void *card)
{
    merlincard_destroy(card);
}

/* Shared by each row whose plug function ends in gen2card_create, whatever the device number. */
static void gen2_unplug(void *card)
{
    gen2card_destroy(card);
}

/* "unplug INPUT"; "plug INPUT MODE": a mode of the model's table
 * (1280x720p50) on an HDMI input, an SDI standard on an SDI one. */
static int gen2_control(void *card, int argc, char **argv, char *why, size_t why_size)
{
    /* The argument count must match exactly, so "unplug" without an input falls through to the
       usage text at the end. The why buffer is written only on failure, and snprintf cuts the text
       to its size. */
    if (argc == 2 && !strcmp(argv[0], "unplug")) {
        if (gen2card_unplug(card, argv[1]) == 0)
            return 0;
        snprintf(why, why_size, "no input %s", argv[1]);
        return -1;
    }
    if (argc == 3 && !strcmp(argv[0], "plug")) {
        /* The mode table is asked first, and only a name it does not know is tried as an SDI
           standard. So "plug hdmi-a 1280x720p50" goes to gen2card_plug with a timing, while an
           unknown name is handed on as text to gen2card_plug_sdi. */
        const struct videoin_signal *timing = gen2card_mode(argv[2]);
        if (timing ? gen2card_plug(card, argv[1], timing) == 0 : gen2card_plug_sdi(card, argv[1], argv[2]) == 0)
            return 0;
        /* One message serves an unknown input, an unknown mode and a mode the input does not take,
           since the calls are told apart only by success or failure. */
        snprintf(why, why_size, "no input %s taking %s", argv[1], argv[2]);
        return -1;
    }
    snprintf(why, why_size, "takes \"unplug INPUT\" and \"plug INPUT MODE\"");
    return -1;
}

/* Starts with a space because it is joined to the mode before it: "1920x1080p60" BARS reads as
   "1920x1080p60 colour bars and a frame counter". The other two stand alone. */
#define BARS " colour bars and a frame counter"
#define NONE "no signal"
#define PLACEHOLDER "640x480 the placeholder picture"

/* A row holds name, description, inputs with what each shows, plug, unplug and control; NULL for
   control means the signals cannot be changed by command. The texts are plain literals, so a
   change to a plug function's signals must be repeated here. Names containing 1000 match the
   serial of index 0. The zeroed last row ends the search and must stay last. */
const struct merlin_sim_card merlin_sim_cards[] = {
    { "test", "the test family's card (model 0x3A00): one video and one audio input, FPGA image downloaded at "
              "start",
      { { "SIM001000.video0", NONE } },
      test_plug, test_unplug, NULL },
    { "placeholder", "the test family's Gen2 card (model 0x3D00) with an FPGA to upgrade: one video input showing "
                     "the placeholder picture, no audio",
      { { "SIM001000.video0", PLACEHOLDER } },
      placeholder_plug, test_unplug, NULL },
    { "hdmi", "a lanner card (model 0x3E00) with 1920x1080p60 colour bars and a frame counter on both HDMI inputs",
      { { "HRR001000.vga-a", NONE },
        { "HRR001000.hdmi-a", "1920x1080p60" BARS },
        { "HRR001000.sdi-a", NONE },
        { "HRR001000.vga-b", NONE },
        { "HRR001000.hdmi-b", "1920x1080p60" BARS },
        { "HRR001000.sdi-b", NONE } },
      hdmi_plug, gen2_unplug, gen2_control },
    { "hdmi4k", "a kite card (model 0x3F00) with 3840x2160p30 colour bars and a frame counter on its HDMI4K-A input",
      { { "HRR001000.hdmi4k-a", "3840x2160p30" BARS },
        { "HRR001000.hdmi-a", NONE },
        { "HRR001000.sdi4k-a", NONE },
        { "HRR001000.hdmi4k-b", NONE },
        { "HRR001000.hdmi-b", NONE },
        { "HRR001000.sdi4k-b", NONE } },
      hdmi4k_plug, gen2_unplug, gen2_control },
    { "gen2-outdated", "a lanner card (model 0x3E00) whose FPGA runs another design (board status 4, the "
                       "placeholder picture) until its configuration flash is upgraded",
      { { "HRR001000.vga-a", PLACEHOLDER },
        { "HRR001000.hdmi-a", PLACEHOLDER },
        { "HRR001000.sdi-a", PLACEHOLDER },
        { "HRR001000.vga-b", PLACEHOLDER },
        { "HRR001000.hdmi-b", PLACEHOLDER },
        { "HRR001000.sdi-b", PLACEHOLDER } },
      gen2_outdated_plug, gen2_unplug, NULL },
    { "vga", "a lanner card (model 0x3E00) with 1280x1024 at 60 Hz on its VGA-A input: the digitiser's stripes and "
             "grey scale",
      { { "HRR001000.vga-a", "1280x1024p60 the digitiser's stripes and grey scale" },
        { "HRR001000.hdmi-a", NONE },
        { "HRR001000.sdi-a", NONE },
        { "HRR001000.vga-b", NONE },
        { "HRR001000.hdmi-b", NONE },
        { "HRR001000.sdi-b", NONE } },
      vga_plug, gen2_unplug, gen2_control },
    { "sdi", "a lanner card (model 0x3E00) with 1080i60 colour bars on its SDI-A input",
      { { "HRR001000.vga-a", NONE },
        { "HRR001000.hdmi-a", NONE },
        { "HRR001000.sdi-a", "1920x1080i60" BARS },
        { "HRR001000.vga-b", NONE },
        { "HRR001000.hdmi-b", NONE },
        { "HRR001000.sdi-b", NONE } },
      sdi_plug, gen2_unplug, gen2_control },
    { "saker", "a saker card (model 0x6000): 1920x1080p60 on HDMI-A, 1280x720p50 on HDMI-B, 1080p30 on SDI",
      { { "HRR0.hdmi-a", "1920x1080p60" BARS },
        { "HRR0.hdmi-b", "1280x720p50" BARS },
        { "HRR0.sdi", "1920x1080p30" BARS } },
      saker_plug, gen2_unplug, gen2_control },
    { "harrier2", "a harrier2 card (model 0x3D00) with its decoder: 1920x1080p60 DVI on VGA/DVI, 720p60 on SDI, "
                  "NTSC composite on the video input",
      { { "HRR001000.video", "720x480i59.94 (NTSC)" BARS },
        { "HRR001000.vga", "1920x1080p60 (DVI)" BARS },
        { "HRR001000.sdi", "1280x720p60" BARS } },
      harrier2_plug, gen2_unplug, gen2_control },
    { "harrier", "a harrier card (model 0x3B00, GN4124 bridge) with 1920x1080p60 colour bars and a frame counter "
                 "on the DVI receiver of its VGA/DVI input, NTSC composite on the video input",
      { { "HRR01000.video", "720x480i59.94 (NTSC)" BARS },
        { "HRR01000.vga", "1920x1080p60 (DVI)" BARS } },
      harrier_plug, harrier_unplug, NULL },
    { "merlin", "a merlin card (model 0x3A00, GN4124 bridge) with 1024x768p60 colour bars and a frame counter on "
                "its VGA input",
      { { "MRL01000.vga", "1024x768p60" BARS } },
      merlin_plug, merlin_unplug, NULL },
    { 0 },
};

/* Compares the whole name, case included, and returns NULL when no row matches. The name itself
   must not be NULL. The result points into the constant table, so it stays valid and is not freed. */
const struct merlin_sim_card *merlin_sim_card_find(const char *name)
{
    for (const struct merlin_sim_card *c = merlin_sim_cards; c->name; c++)
        if (!strcmp(c->name, name))
            return c;
    return NULL;
}
