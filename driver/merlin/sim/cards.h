/* The simulated cards a program plugs by name (ksimd's --card): the one
 * place a card is named, each with a one-line description. */
#ifndef MERLIN_SIM_CARDS_H
#define MERLIN_SIM_CARDS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A video input as a program finds it: its id in the class folder (with
 * "local:" before it, what avfeed opens) when the card is the first one
 * named, and what it shows. */
struct merlin_sim_input {
    const char *id;
    const char *shows;
};

#define MERLIN_SIM_MAX_INPUTS 6

struct merlin_sim_card {
    const char *name;
    const char *description;
    /* In the order of their nodes (kestrel8 first); a further card's
     * serial numbers count up by one. */
    struct merlin_sim_input inputs[MERLIN_SIM_MAX_INPUTS];
    /* Creates the card and plugs it into ksim's bus; index counts the cards
     * plugged before it (for serial numbers). NULL on failure. */
    void *(*plug)(unsigned index);
    void (*unplug)(void *card);
    /* Optional, a test aid (ksimd --control): carries out one command on
     * the card's model, argv[0] its verb. ksimd runs it as a model event,
     * so it does not race the model's own. 0, or -1 with why filled in. */
    int (*control)(void *card, int argc, char **argv, char *why, size_t why_size);
};

/* Every card, ending with an entry without a name. */
extern const struct merlin_sim_card merlin_sim_cards[];
const struct merlin_sim_card *merlin_sim_card_find(const char *name);

#ifdef __cplusplus
}
#endif

#endif
