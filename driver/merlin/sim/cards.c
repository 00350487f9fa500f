/* The table of simulated cards. */
#include "cards.h"

#include <string.h>

#include "testcard.h"

static void *test_plug(unsigned index)
{
    struct testcard_options opt = { 0 };
    opt.device = 0x3A00;
    opt.irq = 10;
    opt.serial = 1000 + index;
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
    { 0 },
};

const struct merlin_sim_card *merlin_sim_card_find(const char *name)
{
    for (const struct merlin_sim_card *c = merlin_sim_cards; c->name; c++)
        if (!strcmp(c->name, name))
            return c;
    return NULL;
}
