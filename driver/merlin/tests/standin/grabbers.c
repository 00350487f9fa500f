/* Stand-in for the video and audio grabber layers' initialisation, the
 * audio grabber's selection and the grabber base's locked io: enough of
 * each for bring-up and tear-down (a lock, the identity texts, ownership
 * of the protocol, front end and codec, a deinit hook that frees them)
 * and for the codecs' locked io. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/vgrabber.h>
#include <merlin/agrabber.h>
#include <merlin/adc.h>
#include <merlin/acodec.h>
#include <merlin/grab_protocol.h>
#include <merlin/os.h>
#include "standin.h"

static int base_init(struct grabber *g, struct board *board, const char *name, u32 timeout)
{
    g->lock = os_lock_create();
    if (!g->lock)
        return -EFAULT;
    g->board = board;
    g->io_timeout = timeout;
    if (name && name[0]) {
        strlcpy(g->id, name, sizeof g->id);
        strlcpy(g->label, name, sizeof g->label);
    }
    return 0;
}

static void base_deinit(struct grabber *g)
{
    os_lock_delete(g->lock);
    g->lock = NULL;
    if (g->os && g->os_release) {
        g->os_release(g->os);
        g->os = NULL;
    }
}

static void vgrabber_deinit(struct grabber *g)
{
    struct vgrabber *v = container_of(g, struct vgrabber, base);
    if (v->protocol && v->protocol->type->delete)
        v->protocol->type->delete(v->protocol);
    if (v->adc && v->adc->free)
        v->adc->free(v->adc);
    v->protocol = NULL;
    v->adc = NULL;
    base_deinit(g);
}

int vgrabber_init(struct vgrabber *grabber, struct board *board, const char *name, struct grab_protocol *protocol,
                  struct adc *adc)
{
    grabber->protocol = protocol;
    grabber->adc = adc;
    if (base_init(&grabber->base, board, name, 1000)) {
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
    base_deinit(g);
}

int agrabber_init(struct agrabber *grabber, struct board *board, const char *name, struct acodec *codec)
{
    int rc = base_init(&grabber->base, board, name, 500);
    if (rc)
        return rc;
    grabber->base.caps |= 0x800;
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

struct grabber_call {
    grabber_io_fn fn;
    void *arg;
};

static int grabber_io_proc(struct board *board, void *a, void *b, void *c)
{
    struct grabber_call *call = a;
    return call->fn(b, call->arg);
}

int grabber_perform_io(grabber_io_fn fn, struct grabber *grabber, void *arg)
{
    struct grabber_call call = { fn, arg };
    return os_perform_io(OS_IO_REFUSED_MASK, grabber_io_proc, grabber->board, &call, grabber, NULL);
}
