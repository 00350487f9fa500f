/* Stand-in for the video and audio grabber layers' initialisation and the
 * audio grabber's selection: enough of each for bring-up, the node layer,
 * tear-down and the codecs' locked io (the grabber base, ownership of the
 * protocol, front end and codec, a deinit hook that frees them). The base's
 * common ioctl and property handlers stay installed. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/agrabber.h>
#include <merlin/adc.h>
#include <merlin/acodec.h>
#include <merlin/grab_protocol.h>
#include "standin.h"

static void vgrabber_deinit(struct grabber *g)
{
    struct vgrabber *v = container_of(g, struct vgrabber, base);
    if (v->protocol && v->protocol->type->delete)
        v->protocol->type->delete(v->protocol);
    adc_free(v->adc);
    v->protocol = NULL;
    v->adc = NULL;
    grabber_common_deinit(g);
}

int vgrabber_init(struct vgrabber *grabber, struct board *board, const char *name, struct grab_protocol *protocol,
                  struct adc *adc)
{
    grabber->protocol = protocol;
    grabber->adc = adc;
    if (grabber_init(&grabber->base, board, name)) {
        vgrabber_deinit(&grabber->base);
        return -EFAULT;
    }
    grabber->base.deinit = vgrabber_deinit;
    return 0;
}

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

/* The board keeps no selected audio grabber yet: the hook runs on every
 * selection. */
int agrabber_select(struct agrabber *grabber)
{
    if (grabber && grabber->select)
        grabber->select(grabber);
    return 0;
}
