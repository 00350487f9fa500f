/* Stand-in for the video grabber layer's initialisation: enough for
 * bring-up, the node layer and tear-down (the grabber base, ownership of
 * the protocol and front end, a deinit hook that frees them). The base's
 * common ioctl and property handlers stay installed. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/adc.h>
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
