/* The table of simulated cards. */
#include "cards.h"

#include <string.h>

#include "testcard.h"
#include "testcard_regs.h"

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
    opt.fpga_version = TESTCARD_FPGA_VERSION - 1;
    return testcard_create(&opt);
}

static void test_unplug(void *card)
{
    testcard_destroy(card);
}

const struct merlin_sim_card merlin_sim_cards[] = {
    { "test", "the test family's card (model 0x3A00): one video and one audio input, FPGA image downloaded at "
              "start",
      test_plug, test_unplug },
    { "placeholder", "the test family's Gen2 card (model 0x3D00) with an FPGA to upgrade: one video input showing "
                     "the placeholder picture, no audio",
      placeholder_plug, test_unplug },
    { 0 },
};

const struct merlin_sim_card *merlin_sim_card_find(const char *name)
{
    for (const struct merlin_sim_card *c = merlin_sim_cards; c->name; c++)
        if (!strcmp(c->name, name))
            return c;
    return NULL;
}
