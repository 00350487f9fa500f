/* Stand-in for the audio grabber layer's initialisation: enough for
 * bring-up, the node layer and tear-down (the grabber base, ownership of
 * the codec, a deinit hook that frees it). The base's common ioctl and
 * property handlers stay installed. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/agrabber.h>
#include <merlin/acodec.h>
#include "standin.h"

static void agrabber_deinit(struct grabber *g)
{
    struct agrabber *a = container_of(g, struct agrabber, base);
    if (a->codec && a->codec->free)
        a->codec->free(a->codec);
    a->codec = NULL;
    grabber_common_deinit(g);
}

int agrabber_init(struct agrabber *grabber, struct board *board, const char *name, struct acodec *codec)
{
    int rc = grabber_init(&grabber->base, board, name);
    if (rc)
        return rc;
    grabber->base.caps |= 0x800;
    grabber->base.io_timeout = 500;
    grabber->codec = codec;
    grabber->base.deinit = agrabber_deinit;
    return 0;
}
