/* The simulated cards a program plugs by name (ksimd's --card): the one
 * place a card is named, each with a one-line description. */
#ifndef MERLIN_SIM_CARDS_H
#define MERLIN_SIM_CARDS_H

#ifdef __cplusplus
extern "C" {
#endif

struct merlin_sim_card {
    const char *name;
    const char *description;
    /* Creates the card and plugs it into ksim's bus; index counts the cards
     * plugged before it (for serial numbers). NULL on failure. */
    void *(*plug)(unsigned index);
    void (*unplug)(void *card);
};

/* Every card, ending with an entry without a name. */
extern const struct merlin_sim_card merlin_sim_cards[];
const struct merlin_sim_card *merlin_sim_card_find(const char *name);

#ifdef __cplusplus
}
#endif

#endif
