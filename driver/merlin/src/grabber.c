/* The grabber base: initialisation and clean-up, work under the board's
 * hardware-access lock, the grabber-level ioctls every grabber node answers
 * (I2C, PS/2, properties) and the grabber-level property keys. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/capability.h>
#include <merlin/board.h>
#include <merlin/grabber.h>
#include <merlin/grab_io.h>
#include <merlin/i2c.h>
#include <merlin/os.h>

#define GRABBER_IO_TIMEOUT_MS 1000
#define I2C_NO_SELECT_DEVICE 0x60 /* reached without switching the board's input */
#define PS2_LOCKED_PRODUCT 0x1120 /* the one product whose PS/2 io needs the grabber lock */

/* Pairs a grabber function with its argument, because the os_perform_io callback only takes a
   board and three bare pointers. The record lives on the stack of grabber_perform_io, so the
   callback must be finished with it before os_perform_io returns. */
struct grabber_call {
    grabber_io_fn fn;
    void *arg;
};

static int grabber_io_proc(struct board *board, void *a, void *b, void *c)
{
    struct grabber_call *call = a;
    return call->fn(b, call->arg);
}

/* Hands &call and grabber over as a and b of grabber_io_proc, which unpacks them in that order; c
   stays unused. The return value of fn travels back through the same path. */
int grabber_perform_io(grabber_io_fn fn, struct grabber *grabber, void *arg)
{
    struct grabber_call call = { fn, arg };
    return os_perform_io(OS_IO_REFUSED_MASK, grabber_io_proc, grabber->board, &call, grabber, NULL);
}

/* Creates the lock before it sets the board and the hooks, so on -EFAULT only io_timeout and the
   null lock have been written. The three hooks are set unconditionally, so a grabber type with its
   own versions must install them after this call. */
int grabber_init(struct grabber *grabber, struct board *board, const char *name)
{
    grabber->io_timeout = GRABBER_IO_TIMEOUT_MS;
    grabber->lock = os_lock_create();
    if (!grabber->lock)
        return -EFAULT;
    grabber->board = board;
    /* With a null or empty name, id and label keep what the caller's memory held, and
       grabber_format_name tests id[0], so that memory should start zeroed. */
    if (name && name[0]) {
        strlcpy(grabber->id, name, sizeof grabber->id);
        strlcpy(grabber->label, name, sizeof grabber->label);
    }
    grabber->ioctl = grabber_common_ioctl;
    grabber->get_property = grabber_common_get_property;
    grabber->set_property = grabber_common_set_property;
    return 0;
}

/* Once this has run the lock is gone, so no ioctl that takes it may still be running or arrive
   later. Clearing os after its release keeps a second call from releasing the same object twice. */
void grabber_common_deinit(struct grabber *grabber)
{
    os_lock_delete(grabber->lock);
    grabber->lock = NULL;
    if (grabber->os && grabber->os_release) {
        grabber->os_release(grabber->os);
        grabber->os = NULL;
    }
}

void grabber_select(struct grabber *grabber)
{
    if (grabber->select)
        grabber->select(grabber);
}

/* Shuts down the board's io first and then runs the grabber's optional hook, both in one hold of
   the board lock so no other io gets in between. */
static int cleanup_io(struct grabber *grabber, void *arg)
{
    grab_io_cleanup(grabber->board->io);
    if (grabber->cleanup)
        grabber->cleanup(grabber);
    return 0;
}

void grabber_cleanup(struct grabber *grabber)
{
    grabber_perform_io(cleanup_io, grabber, NULL);
}

/* With serial 1234 and id "0" the result is the product name followed by " #1234.0"; with an empty
   id it ends at " #1234". */
void grabber_format_name(struct grabber *grabber, char *out, size_t size)
{
    struct board *board = grabber->board;
    const char *product = board ? board_product_name(board->product_id) : "";
    const char *serial = board ? board->serial : "";

    /* A size of 0 has to leave here, since size - 1 below would wrap round to a huge index. */
    if (!size)
        return;
    if (grabber->id[0])
        snprintf(out, size, "%s #%s.%s", product, serial, grabber->id);
    else
        snprintf(out, size, "%s #%s", product, serial);
    out[size - 1] = 0;
}

/* ---- the grabber-level ioctls */

static int ps2_io(struct grabber *grabber, void *request)
{
    return grab_io_sendps2(grabber->board->io, request);
}

static int ioctl_sendps2(struct grabber *grabber, CapkitPs2 *request, u32 size)
{
    int locked, rc;

    /* The size test comes before the count test, so count is not read from a payload too short to
       hold it. The count must also fit the request's data array. */
    if (!request || size < sizeof(*request) || request->count > sizeof request->data)
        return -EINVAL;
    if (!request->count)
        return 0;
    /* Takes the grabber lock before the board lock, the same order as locked_io; the reverse order
       could deadlock against it. */
    locked = grabber->board && grabber->board->product_id == PS2_LOCKED_PRODUCT;
    if (locked)
        os_lock_lock(grabber->lock);
    rc = grabber_perform_io(ps2_io, grabber, request);
    if (locked)
        os_lock_unlock(grabber->lock);
    return rc;
}

static int i2c_io(struct grabber *grabber, void *arg)
{
    KestrelI2c *request = arg;
    /* The input is selected in the same lock hold as the transfer, so nobody can switch it away
       between the two steps. */
    if (request->device != I2C_NO_SELECT_DEVICE)
        grabber_select(grabber);
    if (request->read)
        return i2c_read(grabber->board, request->device, request->reg, request->data, request->length);
    return i2c_write(grabber->board, request->device, request->reg, request->data, request->length);
}

static int get_property_io(struct grabber *grabber, void *record)
{
    /* Goes through the hook and not straight to grabber_common_get_property, so a grabber type
       that replaced the pointer answers its own keys. */
    return grabber->get_property ? grabber->get_property(grabber, record) : -EINVAL;
}

static int set_property_io(struct grabber *grabber, void *record)
{
    return grabber->set_property ? grabber->set_property(grabber, record) : -EINVAL;
}

/* fn under the grabber lock, then the board lock. */
static int locked_io(struct grabber *grabber, grabber_io_fn fn, void *arg)
{
    int rc;
    os_lock_lock(grabber->lock);
    rc = grabber_perform_io(fn, grabber, arg);
    os_lock_unlock(grabber->lock);
    return rc;
}

int grabber_common_ioctl(struct grabber *grabber, unsigned int cmd, void *payload, u32 size)
{
    struct board *board = grabber->board;

    switch (cmd) {
    case KESTREL_IOC_SENDPS2:
        return ioctl_sendps2(grabber, payload, size);
    case KESTREL_IOC_I2C: {
        KestrelI2c *request = payload;
        /* Length bounds the transfer in both directions, as i2c_io reads into and writes from the
           request's own data array. */
        if (size < sizeof(*request) || request->length > sizeof request->data)
            return -EINVAL;
        /* A write reaches any chip behind the board, its EEPROM too. */
        if (!request->read && !capable(CAP_SYS_ADMIN))
            return -EPERM;
        return locked_io(grabber, i2c_io, request);
    }
    case KESTREL_IOC_GET_PROPERTY:
        if (size < sizeof(CapkitProperty))
            return -EINVAL;
        return locked_io(grabber, get_property_io, payload);
    case KESTREL_IOC_SET_PROPERTY:
        if (size < sizeof(CapkitProperty))
            return -EINVAL;
        return locked_io(grabber, set_property_io, payload);
    }
    /* Commands not handled above go on to the board without the grabber or board lock being taken
       here. */
    if (!board || !board->ioctl)
        return -ENOIOCTLCMD;
    return board->ioctl(board, 0, cmd, payload, size);
}

/* ---- grabber-level properties */

static u32 combined_caps(struct grabber *grabber)
{
    /* Both words use the same bit numbering, so they can be merged. Without a board even the
       grabber's own bits read as 0. */
    return grabber->board ? grabber->caps | grabber->board->flags : 0;
}

/* Writes text[max], so the record's text must hold at least max + 1 bytes. strncpy fills the rest
   up to max with zeros, which leaves no old bytes behind a short string. */
static void put_text(CapkitProperty *record, const char *text, size_t max)
{
    strncpy(record->value.text, text, max);
    record->value.text[max] = 0;
}

static int board_get_property_io(struct board *board, void *record)
{
    return board->get_property(board, record);
}

static int board_set_property_io(struct board *board, void *record)
{
    return board->set_property(board, record);
}

int grabber_common_get_property(struct grabber *grabber, CapkitProperty *record)
{
    struct board *board = grabber->board;
    u32 caps = combined_caps(grabber);

    switch (record->id) {
    /* The two flag keys pick out caps bits 0x8 and 0x10: caps of 0x10 give 0 for the first and 1
       for the second. */
    case GRABBER_KEY_FLAG_8:
        record->value.u32 = (caps >> 3) & 1;
        return 0;
    case GRABBER_KEY_FLAG_10:
        record->value.u32 = (caps >> 4) & 1;
        return 0;
    case GRABBER_KEY_CAPS:
        /* Either of bits 12 and 13 implies the threshold capability. It is added to the local copy
           only, so the stored caps and flags stay as they are. */
        if (caps & 0x3000)
            caps |= GRABBER_CAP_SYNC_THRESHOLDS;
        record->value.u32 = caps;
        return 0;
    case GRABBER_KEY_ID:
        put_text(record, grabber->id, sizeof grabber->id);
        return 0;
    case GRABBER_KEY_LABEL:
        put_text(record, grabber->label, sizeof grabber->label);
        return 0;
    }
    if (!board || !board->get_property)
        return -EINVAL;
    /* On the ioctl path this runs inside grabber_perform_io already, so the two board-level calls
       nest. */
    return board_perform_io(board_get_property_io, board, record);
}

/* No key is settable at this level: even the id, label and caps keys are passed to the board. */
int grabber_common_set_property(struct grabber *grabber, CapkitProperty *record)
{
    struct board *board = grabber->board;
    if (!board || !board->set_property)
        return -EINVAL;
    return board_perform_io(board_set_property_io, board, record);
}
