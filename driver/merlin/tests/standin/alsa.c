/* Stand-in for the board's ALSA sound card: no card is made, as with
 * alsa_enable off, so no capture stream either. */
#include <linux/kernel.h>
#include <merlin/os_board.h>
#include "standin.h"

struct alsa_board *alsa_board_create(struct board *board)
{
    return NULL;
}

void alsa_board_register(struct alsa_board *card)
{
}

void alsa_board_release(struct alsa_board *card)
{
}

struct alsa_capture *alsa_grabber_create(struct alsa_board *card, struct agrabber *grabber)
{
    return NULL;
}

void alsa_grabber_delete(struct alsa_capture *capture)
{
}
