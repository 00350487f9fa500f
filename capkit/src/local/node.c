/* The node calls the local backend is built on, over open, ioctl and close
 * of node_io.c: serials, properties, modes, parameters, opening by serial,
 * what a node tells of itself, and the one-shot grabs. What a node answers
 * (texts, sizes) is bounded here before anyone uses it. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "clib/mem.h"
#include "clib/str.h"
#include "kslcom.h"
#include "local_backend.h"

/* Opens /dev/kestrelN nodes by number, by search or by serial, and turns each question to a node
   into a record passed through capkit_node_ioctl. The searches run from CAPKIT_NODE_LAST down to
   0, so the highest matching number wins. Identity and serial matching are built on the serial and
   property reads, and the one-shot grabs size their buffer before the node fills it. No state is
   kept between calls. Nodes and grabs that are returned belong to the caller, who gives them back
   with capkit_node_close and capkit_node_free_grab. */
CapkitNode *capkit_node_open_index(int index)
{
    /* The fixed part is 12 characters and an int prints as at most 11, so with the NUL 24 bytes
       are the most this needs. */
    char path[40];
    snprintf(path, sizeof(path), "/dev/kestrel%d", index);
    return capkit_node_open(path);
}

/* A node that cannot be opened is skipped whatever the reason, so NULL means that no number gave a
   usable node. The caller closes the one returned. */
CapkitNode *capkit_node_open_first(void)
{
    for (int n = CAPKIT_NODE_LAST; n >= 0; n--) {
        CapkitNode *node = capkit_node_open_index(n);
        if (node)
            return node;
    }
    return NULL;
}

/* With nodes null this only counts: each node is opened to prove it is there and closed at once.
   Otherwise the array is filled without gaps, the highest number first, and the caller closes its
   entries. Either way count is the limit, so 0 or less opens nothing and returns 0. */
int capkit_node_enumerate(CapkitNode **nodes, int count)
{
    int opened = 0;
    for (int n = CAPKIT_NODE_LAST; n >= 0 && opened < count; n--) {
        CapkitNode *node = capkit_node_open_index(n);
        if (!node)
            continue;
        if (nodes)
            nodes[opened] = node;
        else
            capkit_node_close(node);
        opened++;
    }
    return opened;
}

bool capkit_node_get_serial(CapkitNode *node, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    /* From here on a failure leaves an empty string; capkit_node_identity relies on that instead
       of the result. */
    buffer[0] = '\0';
    KestrelSerial serial;
    memset(&serial, 0, sizeof(serial));
    if (!capkit_node_ioctl(node, KESTREL_IOC_GET_SN, &serial))
        return false;
    /* The node may fill the whole field without a NUL, so the search for the end stops at the
       field's size. */
    size_t n = strnlen(serial.text, sizeof(serial.text));
    /* Cuts to what the caller can hold: a 10-character serial in an 8-byte buffer becomes 7
       characters and a NUL. */
    if (n >= size)
        n = size - 1;
    if (n >= sizeof(serial.text))
        n = sizeof(serial.text) - 1;
    memcpy(buffer, serial.text, n);
    buffer[n] = '\0';
    return true;
}

/* The type that belongs to the id decides how the value is copied in both directions. The caller's
   value is written only after the ioctl succeeded, so a default placed there survives a failure. */
bool capkit_node_get_property(CapkitNode *node, uint32_t id, CapkitPropertyValue *value)
{
    if (!node || !value)
        return false;
    int type = capkit_property_type(id);
    CapkitProperty record;
    memset(&record, 0, sizeof(record));
    record.id = id;
    /* What the caller put in value travels to the node with the request, so it should be
       initialised before the call, as the callers here do with memset. */
    capkit_property_copy_value(type, &record.value, value);
    if (!capkit_node_ioctl(node, KESTREL_IOC_GET_PROPERTY, &record))
        return false;
    /* Texts come back cut to 255 characters and a NUL, whatever the node wrote. */
    capkit_property_copy_value(type, value, &record.value);
    return true;
}

bool capkit_node_set_property(CapkitNode *node, uint32_t id, const CapkitPropertyValue *value)
{
    if (!node || !value)
        return false;
    CapkitProperty record;
    memset(&record, 0, sizeof(record));
    record.id = id;
    capkit_property_copy_value(capkit_property_type(id), &record.value, value);
    return capkit_node_ioctl(node, KESTREL_IOC_SET_PROPERTY, &record);
}

/* 0 stands for a failed read as well as for a reported 0; capkit_product_type_name turns both into
   "Unknown". */
uint32_t capkit_node_get_product_type(CapkitNode *node)
{
    CapkitPropertyValue value;
    memset(&value, 0, sizeof(value));
    if (!capkit_node_get_property(node, CAPKIT_PROPERTY_PRODUCT_TYPE, &value))
        return 0;
    return value.u32;
}

bool capkit_node_videomode(CapkitNode *node, CapkitMode *mode)
{
    if (!mode)
        return false;
    /* The node fills a local record, so the caller's mode keeps its old contents when the ioctl
       fails. */
    CapkitMode m = {0, 0, 0};
    if (!capkit_node_ioctl(node, KESTREL_IOC_VIDEOMODE, &m))
        return false;
    *mode = m;
    return true;
}

bool capkit_node_get_params(CapkitNode *node, CapkitGrabParams *params)
{
    if (!params)
        return false;
    /* Unlike the video mode, the caller's record is cleared up front: its old contents are gone
       even when the ioctl fails. */
    memset(params, 0, sizeof(*params));
    return capkit_node_ioctl(node, KESTREL_IOC_GETPARAMS, params);
}

bool capkit_node_set_params(CapkitNode *node, const CapkitGrabParams *params)
{
    if (!params)
        return false;
    /* The ioctl takes a writable record; the copy keeps anything the node writes back away from
       the caller's const parameters. */
    CapkitGrabParams copy = *params;
    return capkit_node_ioctl(node, KESTREL_IOC_SETPARAMS, &copy);
}

/* width x height x bits / 8, 0 when it is not a size a buffer can have. */
static uint32_t plain_size(int32_t width, int32_t height, int bpp)
{
    if (width <= 0 || height <= 0 || bpp <= 0)
        return 0;
    /* Multiplying before dividing keeps formats whose pixels are not whole bytes right: 640 x 480
       at 12 bits is 3686400 bits, 460800 bytes. */
    uint64_t n = (uint64_t)width * (uint64_t)height * (uint64_t)bpp / 8u;
    return n > UINT32_MAX ? 0 : (uint32_t)n;
}

/* The buffer is sized from the video mode read just before the grab. An unknown format, a failed
   mode read or a mode without width or height gives NULL before anything is allocated. */
KestrelGrab *capkit_node_grab(CapkitNode *node, uint32_t format)
{
    int bpp = kslcom_format_bpp(format);
    CapkitMode mode;
    if (!node || bpp <= 0 || !capkit_node_videomode(node, &mode))
        return NULL;
    uint32_t size = plain_size(mode.width, mode.height, bpp);
    if (size == 0)
        return NULL;
    KestrelGrab *grab = mem_alloc_zeroed(sizeof(*grab));
    if (!grab)
        return NULL;
    grab->buffer = mem_alloc(size);
    if (!grab->buffer) {
        mem_free(grab);
        return NULL;
    }
    grab->buffer_size = size;
    grab->format = format;
    if (!capkit_node_ioctl(node, KESTREL_IOC_GRABFRAME, grab)) {
        capkit_node_free_grab(grab);
        return NULL;
    }
    return grab;
}

/* Here the crop sizes the buffer, so no video mode is read. The crop is copied into the record and
   need not outlive the call. */
KestrelGrab2 *capkit_node_grab2(CapkitNode *node, const CapkitRect *crop, uint32_t format)
{
    int bpp = kslcom_format_bpp(format);
    if (!node || !crop || bpp <= 0)
        return NULL;
    uint32_t size = plain_size(crop->width, crop->height, bpp);
    if (size == 0)
        return NULL;
    /* Both one-shot records begin with the buffer pointer, so one free serves them. */
    KestrelGrab2 *grab = mem_alloc_zeroed(sizeof(*grab));
    if (!grab)
        return NULL;
    grab->buffer = mem_alloc(size);
    if (!grab->buffer) {
        mem_free(grab);
        return NULL;
    }
    grab->buffer_size = size;
    grab->format = format;
    grab->crop = *crop;
    grab->status = 1;
    if (!capkit_node_ioctl(node, KESTREL_IOC_GRABFRAME2, grab)) {
        capkit_node_free_grab(grab);
        return NULL;
    }
    return grab;
}

/* Takes either grab record, or null. The buffer pointer must stay the first member of both,
   because it is fetched from the record's first bytes without knowing the type. */
void capkit_node_free_grab(void *grab)
{
    if (!grab)
        return;
    uint8_t *buffer;
    memcpy(&buffer, grab, sizeof(buffer));
    mem_free(buffer);
    mem_free(grab);
}

int64_t capkit_time_ms(void)
{
    return time_millis();
}

void capkit_sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    /* 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below one second,
       as nanosleep demands. */
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    /* A signal makes nanosleep store the time left in t, so the next round sleeps only the rest.
       Other errors end the wait. */
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* ---- Opening by serial ------------------------------------------------ */

/* Whether the node is the one "serial[.grabber]" names. */
static bool node_matches(CapkitNode *node, const char *serial, size_t serial_len, const char *grabber)
{
    char text[CAPKIT_SERIAL_SIZE];
    if (!capkit_node_get_serial(node, text, sizeof(text)))
        return false;
    /* Only serial_len characters are compared, so a shorter text matches any serial that begins
       with it, and an empty one matches any node that reports a serial. */
    if (strncmp(text, serial, serial_len) != 0)
        return false;
    if (!grabber)
        return true;
    CapkitPropertyValue caps;
    memset(&caps, 0, sizeof(caps));
    if (!capkit_node_get_property(node, CAPKIT_PROPERTY_CAPABILITIES, &caps) ||
        !(caps.u32 & CAPKIT_CAP_MULTI_GRABBER))
        return true; /* a single grabber: the grabber part says nothing */
    CapkitPropertyValue name;
    memset(&name, 0, sizeof(name));
    if (!capkit_node_get_property(node, CAPKIT_PROPERTY_GRABBER_NAME, &name))
        return false;
    char wanted[CAPKIT_PROPERTY_VALUE_SIZE];
    /* The comparison below covers the whole field, bytes after the NUL included, so the rest of
       wanted must be zero. */
    memset(wanted, 0, sizeof(wanted));
    snprintf(wanted, sizeof(wanted), "%s", grabber);
    return memcmp(name.text, wanted, sizeof(wanted)) == 0;
}

CapkitNode *capkit_node_open_serial(const char *text)
{
    if (!text)
        return NULL;
    /* "K123.left" gives a serial length of 4 and the grabber "left". Without a dot grabber stays
       null and the serial alone decides. */
    const char *dot = strchr(text, '.');
    size_t serial_len = dot ? (size_t)(dot - text) : strlen(text);
    const char *grabber = dot ? dot + 1 : NULL;
    for (int n = CAPKIT_NODE_LAST; n >= 0; n--) {
        CapkitNode *node = capkit_node_open_index(n);
        if (!node)
            continue;
        if (node_matches(node, text, serial_len, grabber))
            return node;
        capkit_node_close(node);
    }
    return NULL;
}

/* ---- Identity of a node ----------------------------------------------- */

static const char *const product_type_names[32] = {
    [19] = "Morvane Merlin",
    [21] = "Morvane Harrier",
    [24] = "Morvane Harrier Std",
    [26] = "Morvane Harrier Gen2",
    [29] = "Morvane Lanner",
};

const char *capkit_product_type_name(uint32_t product_type)
{
    /* Ids without an entry are null holes in the table, so both the range and the entry are
       checked. The text is static and not to be freed. */
    if (product_type >= 1 && product_type <= 31 && product_type_names[product_type])
        return product_type_names[product_type];
    return "Unknown";
}

/* On success the caller owns product_name and frees it with mem_free, while bus_name is a
   constant. On failure product_name is null, though other fields may already be filled. */
bool capkit_node_identity(CapkitNode *node, CapkitNodeIdentity *id)
{
    memset(id, 0, sizeof(*id));
    id->product_type = capkit_node_get_product_type(node);
    CapkitPropertyValue value;
    memset(&value, 0, sizeof(value));
    if (capkit_node_get_property(node, CAPKIT_PROPERTY_PRODUCT_NAME, &value))
        id->product_name = str_dup(value.text);
    else
        id->product_name = str_dup(capkit_product_type_name(id->product_type));
    capkit_node_get_serial(node, id->serial, sizeof(id->serial));
    if (!id->product_name || !id->serial[0]) {
        mem_free(id->product_name);
        id->product_name = NULL;
        return false;
    }

    memset(&value, 0, sizeof(value));
    /* The node's own answer comes first: 1 is USB, 2 is PCI, anything else built-in. Only when it
       gives none do the product type and the serial's first letters decide, with USB for what is
       left. */
    if (capkit_node_get_property(node, CAPKIT_PROPERTY_TRANSFER_KIND, &value)) {
        id->kind = value.i32 == 1 ? CAPKIT_KIND_USB : value.i32 == 2 ? CAPKIT_KIND_PCI : CAPKIT_KIND_BUILTIN;
    } else if (id->product_type == 19 || str_starts_with(id->serial, "MRL")) {
        id->kind = CAPKIT_KIND_PCI;
    } else if (id->product_type == 18 || id->product_type == 20 || str_starts_with(id->serial, "VGA") ||
               str_starts_with(id->serial, "VID")) {
        id->kind = CAPKIT_KIND_BUILTIN;
    } else {
        id->kind = CAPKIT_KIND_USB;
    }
    id->bus_name = id->kind == CAPKIT_KIND_PCI ? "PCI" : id->kind == CAPKIT_KIND_BUILTIN ? "Built-in" : "USB";
    return true;
}
