/* The board's ioctls (serial, status, grabber counts and names, EEPROM
 * reads, writes and edits, flash-upgrade requests, raw BAR registers) and
 * its properties.
 *
 * What changes the card's stored data (EEPROM writes and edits, the user
 * data property, the flash upgrade) or the module's log level needs
 * CAP_SYS_ADMIN; reads stay open to whoever may open the node. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/capability.h>
#include <merlin/merlin.h>
#include <merlin/board.h>
#include <merlin/vgrabber.h>
#include <merlin/agrabber.h>
#include <merlin/grab_io.h>
#include <merlin/fpga.h>
#include <merlin/os.h>
#include <merlin/os_types.h>
#include <merlin/log.h>

/* Arguments for grab_io_eeprom_access. The user area serves the plain read and write ioctls and
   the user data property; the whole area serves the access ioctl with its inserts and deletes. */
#define EEPROM_AREA_USER 0
#define EEPROM_AREA_WHOLE 1
#define EEPROM_READ 1
#define EEPROM_WRITE 0

/* One register does both jobs: writes prepare the read-out, and each read then delivers one bit of
   the ID. */
#define FPGA_REG_UNIQUE_ID 0xCF
#define UNIQUE_ID_BYTES 8

/* Maps a product ID to its type number and display name. A new product needs a row here, or its
   name reads as empty and its type lookup fails. */
static const struct {
    u32 product;
    u32 type;
    const char *name;
} products[] = {
    { 0x3A00, 19, "Morvane Merlin" },
    { 0x3B00, 21, "Morvane Harrier" },
    { 0x3B10, 24, "Morvane Harrier Std" },
    { 0x3D00, 26, "Morvane Harrier Gen2" },
    { 0x3E00, 29, "Morvane Lanner" },
    { 0x3F00, 32, "Morvane Kite" },
    { 0x6000, 33, "Morvane Saker" },
};

/* Gives an empty string instead of NULL for an unlisted ID, so the result can go straight to
   put_text. */
const char *board_product_name(u32 product_id)
{
    for (unsigned i = 0; i < ARRAY_SIZE(products); i++)
        if (products[i].product == product_id)
            return products[i].name;
    return "";
}

/* The types in the table are small positive numbers, so a negative result can only mean an
   unlisted ID. */
static int product_type(u32 product_id)
{
    for (unsigned i = 0; i < ARRAY_SIZE(products); i++)
        if (products[i].product == product_id)
            return (int)products[i].type;
    return -EFAULT;
}

/* Fills the eight bytes at out with one of two IDs. The two writes differ only in bit 0, set and
   then cleared, while bit 1 carries the choice: 3 then 2 for a nonzero which, 1 then 0 otherwise.
   On an error out may hold a partial ID, so it counts only when the result is 0. */
int board_read_unique_id(struct board *board, u8 *out, int which)
{
    int rc;

    memset(out, 0, UNIQUE_ID_BYTES);
    rc = fpga_writeb(board, FPGA_REG_UNIQUE_ID, which ? 3 : 1);
    if (rc < 0)
        return rc;
    rc = fpga_writeb(board, FPGA_REG_UNIQUE_ID, which ? 2 : 0);
    if (rc < 0)
        return rc;
    for (unsigned bit = 0; bit < UNIQUE_ID_BYTES * 8; bit++) {
        int v = fpga_readb(board, FPGA_REG_UNIQUE_ID);
        if (v < 0)
            return v;
        /* Bits arrive highest first and only bit 0 of each read counts. Reads of 1, 0, 1, 0, 0, 0,
           0, 0 make the first byte 0xA0. */
        out[bit / 8] = (u8)(out[bit / 8] << 1 | (v & 1));
    }
    return 0;
}

/* ---- properties */

static void put_text(CapkitProperty *record, const char *text)
{
    /* strncpy zero-fills the rest of the value, so nothing the caller had left there is returned
       along with a shorter text. */
    strncpy(record->value.text, text, CAPKIT_PROPERTY_VALUE_SIZE);
    /* strncpy adds no terminator when the text fills the field, so the text is cut here. */
    record->value.text[CAPKIT_PROPERTY_TEXT_MAX] = 0;
}

/* Answers the property named by record->id by overwriting record->value; which member of value is
   filled depends on the key. Unknown keys give -EINVAL. Through the ioctl it runs inside
   board_perform_io, so the cases that reach the EEPROM or the FPGA take no lock of their own. */
int board_common_get_property(struct board *board, CapkitProperty *record)
{
    int rc;

    switch (record->id) {
    case BOARD_KEY_PRODUCT_ID:
        record->value.u16 = (u16)board->product_id;
        return 0;
    case BOARD_KEY_PRODUCT_TYPE:
        rc = product_type(board->product_id);
        if (rc < 0)
            return rc;
        record->value.u32 = (u32)rc;
        return 0;
    case BOARD_KEY_DRIVER_VERSION:
        record->value.words[0] = MERLIN_VERSION_MAJOR;
        record->value.words[1] = MERLIN_VERSION_MINOR;
        record->value.words[2] = MERLIN_VERSION_PATCH;
        record->value.words[3] = MERLIN_VERSION_BUILD;
        return 0;
    case BOARD_KEY_PRODUCT_NAME:
        put_text(record, board_product_name(board->product_id));
        return 0;
    case BOARD_KEY_USER_DATA:
        return grab_io_eeprom_access(board->io, BOARD_USER_DATA_ADDRESS, EEPROM_AREA_USER, record->value.bytes,
                                     BOARD_USER_DATA_SIZE, EEPROM_READ);
    case BOARD_KEY_SERIAL:
        put_text(record, board->serial);
        return 0;
    case BOARD_KEY_IO_KIND:
        /* The kind is read through the io object, so a board without one has no answer. */
        if (!board->io)
            return -EINVAL;
        record->value.u32 = board->io->type->kind;
        return 0;
    case BOARD_KEY_LOG_LEVEL:
        record->value.u32 = (u32)kslcom_log_level;
        return 0;
    case BOARD_KEY_36:
        record->value.u32 = 3;
        return 0;
    case BOARD_KEY_BUILD_DATE:
        /* The compiler fills in the date and time when this source file is compiled, so a rebuild
           that skips this file keeps the old values. */
        put_text(record, __DATE__);
        return 0;
    case BOARD_KEY_BUILD_TIME:
        put_text(record, __TIME__);
        return 0;
    case BOARD_KEY_NODE_NAME:
        put_text(record, board->node_name);
        return 0;
    case BOARD_KEY_UNIQUE_ID:
        /* The flag is tested before any register access, so boards without the feature never see
           the two preparing writes. */
        if (!(board->flags & BOARD_FLAG_UNIQUE_ID))
            return -EINVAL;
        rc = board_read_unique_id(board, record->value.bytes, 0);
        if (rc)
            kslcom_log(3, "  KSLKey_UniqueId ERROR %d\n", rc);
        return rc;
    case BOARD_KEY_EEPROM_SIZE:
        record->value.u32 = board->eeprom_size;
        return 0;
    }
    return -EINVAL;
}

int pci_board_get_property(struct board *board, CapkitProperty *record)
{
    return board_common_get_property(board, record);
}

/* Only the user data and the log level can be written; every other key gives -EINVAL, including
   those that can be read. The capability is checked per key here, so callers need not do it. */
int board_common_set_property(struct board *board, CapkitProperty *record)
{
    switch (record->id) {
    case BOARD_KEY_USER_DATA:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return grab_io_eeprom_access(board->io, BOARD_USER_DATA_ADDRESS, EEPROM_AREA_USER, record->value.bytes,
                                     BOARD_USER_DATA_SIZE, EEPROM_WRITE);
    case BOARD_KEY_LOG_LEVEL:
        /* The level is the module's, shared by every user of every node. */
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        /* Stored as signed but read back as unsigned: a level of -1 is reported as 0xFFFFFFFF. */
        kslcom_log_level = record->value.i32;
        return 0;
    }
    return -EINVAL;
}

/* Adapts the property hook to board_perform_io. It calls through the board's pointer, so a type's
   own hook is honoured; board_common_ioctl has already checked that the pointer is set. */
static int get_property_io(struct board *board, void *record)
{
    return board->get_property(board, record);
}

static int set_property_io(struct board *board, void *record)
{
    return board->set_property(board, record);
}

/* ---- EEPROM reads and writes of the user area */

struct eeprom_request {
    /* Address and length are 16 bits wide, which bounds the kernel buffers allocated for a request
       at 65535 bytes. */
    u16 address;
    u16 length;
    /* A user-space address, to be reached only through os_copyin and os_copyout. */
    void __user *buffer;
};

/* Both record forms as one request; -EINVAL for a short payload. */
static int eeprom_request(unsigned int cmd, const void *payload, u32 size, struct eeprom_request *req)
{
    /* The two command pairs differ in how the record stores the buffer address: the _32 form holds
       it as an integer that is widened here, the other as raw bytes. */
    if (cmd == KESTREL_IOC_EEPROM_READ_32 || cmd == KESTREL_IOC_EEPROM_WRITE_32) {
        const KestrelEeprom32 *r = payload;
        if (size < sizeof(*r))
            return -EINVAL;
        req->address = r->address;
        req->length = r->length;
        req->buffer = (void __user *)(unsigned long)r->buffer;
    } else {
        const KestrelEeprom *r = payload;
        u64 address;
        if (size < sizeof(*r))
            return -EINVAL;
        req->address = r->address;
        req->length = r->length;
        /* Copied bytewise, so the address need not be aligned within the record. */
        memcpy(&address, r->buffer, sizeof address);
        req->buffer = (void __user *)(unsigned long)address;
    }
    return 0;
}

/* Reads into a kernel buffer first and copies to the user only when the EEPROM read succeeded, so
   a failed read leaves the user's buffer untouched. */
static int eeprom_read_io(struct board *board, void *arg)
{
    struct eeprom_request *req = arg;
    u8 *bytes = kmalloc(req->length, GFP_KERNEL);
    int rc;

    if (!bytes)
        return -ENOMEM;
    /* Any byte the read does not fill reaches the user as 0xFF instead of old heap contents. */
    memset(bytes, 0xFF, req->length);
    rc = grab_io_eeprom_access(board->io, (s16)req->address, EEPROM_AREA_USER, bytes, req->length, EEPROM_READ);
    if (!rc && os_copyout(bytes, req->buffer, req->length))
        rc = -EFAULT;
    kfree(bytes);
    return rc;
}

static int eeprom_write_io(struct board *board, void *arg)
{
    struct eeprom_request *req = arg;
    u8 *bytes = kmalloc(req->length, GFP_KERNEL);
    int rc;

    if (!bytes)
        return -ENOMEM;
    /* The data is fetched completely before the EEPROM is touched, so a bad user pointer changes
       nothing. */
    rc = os_copyin(req->buffer, bytes, req->length) ? -EFAULT : 0;
    if (!rc)
        rc = grab_io_eeprom_access(board->io, (s16)req->address, EEPROM_AREA_USER, bytes, req->length,
                                   EEPROM_WRITE);
    kfree(bytes);
    return rc;
}

/* ---- EEPROM access: reads, writes, inserts and deletes of the whole EEPROM */

static int whole(struct board *board, u32 address, u8 *buffer, u32 length, int read)
{
    /* The address is narrowed to 16 signed bits, so it has to stay at or below 32767; the default
       size of 256 is well inside that. */
    return grab_io_eeprom_access(board->io, (s16)address, EEPROM_AREA_WHOLE, buffer, length, read);
}

/* Makes room at address by moving what follows up by length bytes; the last length bytes of the
   EEPROM fall off the end. With size 256, address 16 and length 16 the tail is 224: bytes 16 to
   239 are saved, the data goes to 16 to 31 and the saved bytes to 32 to 255. */
static int eeprom_insert(struct board *board, u32 address, u32 length, u32 tail, const u8 *data)
{
    u8 *scratch;
    int rc;

    if (!tail) {
        rc = whole(board, address, (u8 *)data, length, EEPROM_WRITE);
        return rc ? rc : whole(board, address + length, NULL, 0, EEPROM_WRITE);
    }
    scratch = kmalloc(tail, GFP_KERNEL);
    if (!scratch)
        return -ENOMEM;
    /* The tail must be saved before the data is written, because the data lands on its first
       bytes. */
    rc = whole(board, address, scratch, tail, EEPROM_READ);
    if (!rc)
        rc = whole(board, address, (u8 *)data, length, EEPROM_WRITE);
    if (!rc)
        rc = whole(board, address + length, scratch, tail, EEPROM_WRITE);
    kfree(scratch);
    return rc;
}

/* Closes the gap by moving the tail down and fills the freed end with 0xFF. With size 256, address
   16 and length 16, bytes 32 to 255 move to 16 to 239, and 240 to 255 become 0xFF. */
static int eeprom_delete(struct board *board, u32 address, u32 length, u32 tail)
{
    /* The buffer is used twice, for the tail and then for the fill, so it is sized for the larger
       of the two. */
    u8 *scratch = kmalloc(max(tail, length), GFP_KERNEL);
    int rc = 0;

    if (!scratch)
        return -ENOMEM;
    /* With no tail the deleted range already reaches the end, and only the fill is needed. */
    if (tail) {
        rc = whole(board, address + length, scratch, tail, EEPROM_READ);
        if (!rc)
            rc = whole(board, address, scratch, tail, EEPROM_WRITE);
    }
    if (!rc) {
        memset(scratch, 0xFF, length);
        rc = whole(board, address + tail, scratch, length, EEPROM_WRITE);
    }
    kfree(scratch);
    return rc;
}

/* Clamps the requested range to the EEPROM and runs one operation on it. An over-long request is
   shortened, not refused, so the caller must look at the returned length. */
static int board_ioctl_eeprom_access_io(struct board *board, void *arg)
{
    KestrelEepromAccess *r = arg;
    u32 size = board->eeprom_size, address, length, tail;
    int rc = 0;

    /* Operations beyond the last known one pass the capability test in board_common_ioctl and are
       turned down here. */
    if (r->operation > KESTREL_EEPROM_OP_DELETE) {
        kslcom_log(3, "Invalid EEPROM op %d\n", (int)r->operation);
        return -EINVAL;
    }
    /* Measured from the clamped address, so address + length cannot wrap. */
    address = min(r->address, size);
    /* With size 256, address 250 and length 20 give length 6 and tail 0. An address of 300 becomes
       256, which leaves length 0. */
    length = min(r->length, size - address);
    length = min_t(u32, length, KESTREL_EEPROM_ACCESS_MAX);
    /* The bytes behind the range, which inserts and deletes have to move. */
    tail = size - address - length;

    /* An empty range succeeds without any access, even on a board that has no EEPROM hook. */
    if (length) {
        if (!board->io || !board->io->type->eeprom_access)
            return -EINVAL;
        switch (r->operation) {
        case KESTREL_EEPROM_OP_READ:
            rc = whole(board, address, r->data, length, EEPROM_READ);
            break;
        case KESTREL_EEPROM_OP_WRITE:
            rc = whole(board, address, r->data, length, EEPROM_WRITE);
            break;
        case KESTREL_EEPROM_OP_INSERT:
            rc = eeprom_insert(board, address, length, tail, r->data);
            break;
        case KESTREL_EEPROM_OP_DELETE:
            rc = eeprom_delete(board, address, length, tail);
            break;
        }
    }
    if (rc)
        return rc;
    /* Reports the range really handled, and only on success; after an error the record keeps the
       caller's values. */
    r->address = address;
    r->length = length;
    return 0;
}

/* ---- the ioctls */

static void copy_name(void *payload, const char *name)
{
    char *out = payload;
    /* Copies at most one byte less than the record and zero-fills the remainder; the next store
       terminates a name that was cut. */
    strncpy(out, name, sizeof(KestrelGrabberName) - 1);
    out[sizeof(KestrelGrabberName) - 1] = 0;
}

/* The payload works both ways: it arrives with a grabber index in its first bytes and leaves with
   the node name written over it. An index out of range or an empty slot gives -EINVAL. */
static int grabber_name(struct board *board, unsigned int cmd, void *payload, u32 size)
{
    struct grabber *g = NULL;
    s32 index;

    if (size < sizeof(KestrelGrabberName))
        return -EINVAL;
    /* Taken out before copy_name overwrites it. */
    memcpy(&index, payload, sizeof index);
    if (cmd == KESTREL_IOC_GET_AUDIO_GRABBER_NAME) {
        if (index >= 0 && index < board->audio_count && board->audio[index])
            g = &board->audio[index]->base;
    } else {
        if (index >= 0 && index < board->video_count && board->video[index])
            g = &board->video[index]->base;
    }
    if (!g)
        return -EINVAL;
    copy_name(payload, g->node_name);
    return 0;
}

/* Common reply for ioctls that return one number. memcpy makes no demand on the payload's
   alignment. */
static int put_u32(void *payload, u32 size, u32 value)
{
    if (size < sizeof(u32))
        return -EINVAL;
    memcpy(payload, &value, sizeof value);
    return 0;
}

/* Starts a flash upgrade and returns the hook's non-negative result in the payload. The hook is
   called directly, not through board_perform_io, so any locking is left to it. */
static int upgrade_start(struct board *board, void *payload, u32 size)
{
    int rc;

    /* Checked before the hook runs, so no upgrade is started whose result could not be delivered. */
    if (size < sizeof(u32))
        return -EINVAL;
    if (!board->upgrade_start)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    rc = board->upgrade_start(board);
    if (rc < 0) {
        kslcom_log(3, "%s [%s] error %d\n", "KESTREL_IOC_UPGRADE_START", board->serial, rc);
        return rc;
    }
    return put_u32(payload, size, (u32)rc);
}

/* The hook writes its record straight into the payload, which is why the size is tested first.
   Asking for progress needs no capability, and any non-negative result becomes 0. */
static int upgrade_progress(struct board *board, void *payload, u32 size)
{
    int rc;

    if (size < sizeof(KestrelUpgradeProgress))
        return -EINVAL;
    if (!board->upgrade_progress)
        return -EINVAL;
    rc = board->upgrade_progress(board, payload);
    if (rc < 0) {
        kslcom_log(3, "%s [%s] error %d\n", "KESTREL_IOC_UPGRADE_PROGRESS", board->serial, rc);
        return rc;
    }
    return 0;
}

/* Dispatches in two stages: the first switch serves every node, the second only the board's own.
   -ENOIOCTLCMD means that the command was not recognised for this node, as opposed to -EINVAL for
   a bad request. Payloads are already kernel memory; only the plain EEPROM reads and writes carry
   a further user pointer. */
int board_common_ioctl(struct board *board, int board_node, unsigned int cmd, void *payload, u32 size)
{
    struct eeprom_request req;
    int rc;

    switch (cmd) {
    case KESTREL_IOC_GET_SN:
        if (size < sizeof(KestrelSerial))
            return -EINVAL;
        /* Zero-fills whatever a shorter serial leaves, so no old payload bytes go back. */
        strncpy(payload, board->serial, sizeof(KestrelSerial));
        return 0;
    case KESTREL_IOC_GET_BOARD_STATUS:
        /* Read without board_perform_io, so the status can be fetched even from a board that
           refuses hardware access. */
        return put_u32(payload, size, board->status);
    case KESTREL_IOC_EEPROM_READ_32:
    case KESTREL_IOC_EEPROM_READ:
        rc = eeprom_request(cmd, payload, size, &req);
        return rc ? rc : board_perform_io(eeprom_read_io, board, &req);
    case KESTREL_IOC_EEPROM_WRITE_32:
    case KESTREL_IOC_EEPROM_WRITE:
        rc = eeprom_request(cmd, payload, size, &req);
        /* The record is checked before the capability, so a short payload gives -EINVAL for every
           caller. */
        if (rc)
            return rc;
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return board_perform_io(eeprom_write_io, board, &req);
    case KESTREL_IOC_GET_PROPERTY:
        if (size < sizeof(CapkitProperty) || !board->get_property)
            return -EINVAL;
        return board_perform_io(get_property_io, board, payload);
    case KESTREL_IOC_SET_PROPERTY:
        if (size < sizeof(CapkitProperty) || !board->set_property)
            return -EINVAL;
        /* No capability test here, since the set hook decides it per property. */
        return board_perform_io(set_property_io, board, payload);
    case KESTREL_IOC_EEPROM_ACCESS: {
        KestrelEepromAccess *r = payload;
        if (size < sizeof(*r))
            return -EINVAL;
        /* Reads are open to all, while writes, inserts and deletes need the capability. Unknown
           operations are let through so that the handler can answer them with -EINVAL instead of
           -EPERM. */
        if (r->operation != KESTREL_EEPROM_OP_READ && r->operation <= KESTREL_EEPROM_OP_DELETE &&
            !capable(CAP_SYS_ADMIN))
            return -EPERM;
        return board_perform_io(board_ioctl_eeprom_access_io, board, r);
    }
    }

    /* On a grabber's node the counts, names and upgrade commands end here. */
    if (!board_node)
        return -ENOIOCTLCMD;
    switch (cmd) {
    case KESTREL_IOC_GET_AUDIO_GRABBER_COUNT:
        return put_u32(payload, size, (u32)board->audio_count);
    case KESTREL_IOC_GET_VIDEO_GRABBER_COUNT:
        return put_u32(payload, size, (u32)board->video_count);
    case KESTREL_IOC_GET_AUDIO_GRABBER_NAME:
    case KESTREL_IOC_GET_VIDEO_GRABBER_NAME:
        return grabber_name(board, cmd, payload, size);
    case KESTREL_IOC_UPGRADE_START:
        return upgrade_start(board, payload, size);
    case KESTREL_IOC_UPGRADE_PROGRESS:
        return upgrade_progress(board, payload, size);
    }
    return -ENOIOCTLCMD;
}

/* ---- raw BAR registers */

static int pci_ioctl_bar_access_io(struct board *board, void *arg)
{
    KestrelBarAccess *r = arg;
    struct os_pci_bar *bar;

    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    /* A board type without a bar hook and an index for which the hook finds nothing end in the
       same -EINVAL. */
    bar = board->type && board->type->bar ? board->type->bar(board, (int)r->bar) : NULL;
    if (!bar)
        return -EINVAL;
    /* This also rules out width 0, which the alignment test below would divide by. */
    if (r->width != 1 && r->width != 2 && r->width != 4)
        return -EINVAL;
    /* In 64 bits, so offset + width cannot wrap past the check; registers
     * are reached at their own alignment only. */
    if ((u64)r->offset + r->width > os_pci_bar_length(bar) || r->offset % r->width)
        return -EINVAL;

    /* Each width writes if asked and then reads in either case, so value returns what the register
       holds after the write. Narrow writes drop the upper bits: width 1 with value 0x1234 writes
       0x34. For the range, a BAR of 0x100 bytes accepts offset 0xFE with width 2 but not with
       width 4. */
    switch (r->width) {
    case 1:
        if (r->write)
            os_pci_writeb(bar, r->offset, (u8)r->value);
        r->value = os_pci_readb(bar, r->offset);
        break;
    case 2:
        if (r->write)
            os_pci_writew(bar, r->offset, (u16)r->value);
        r->value = os_pci_readw(bar, r->offset);
        break;
    /* Only width 4 is left after the check above. */
    default:
        if (r->write)
            os_pci_writel(bar, r->offset, r->value);
        r->value = os_pci_readl(bar, r->offset);
        break;
    }
    return 0;
}

/* Handles raw register access ahead of the common commands, on any node, as board_node is not
   consulted for it. The RAWIO capability is tested inside the locked callback, so a refused board
   reports its refusal first. */
int pci_board_ioctl(struct board *board, int board_node, unsigned int cmd, void *payload, u32 size)
{
    if (cmd == KESTREL_IOC_BAR_ACCESS) {
        if (size < sizeof(KestrelBarAccess))
            return -EINVAL;
        return board_perform_io(pci_ioctl_bar_access_io, board, payload);
    }
    return board_common_ioctl(board, board_node, cmd, payload, size);
}
