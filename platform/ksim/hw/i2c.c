/* The byte-level I2C bus, its switches and the bit-level decoder. */
#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Routes I2C transactions to simulated chips, either byte by byte or from raw SCL and SDA levels.
   A start looks up the address in the bus's slots and then behind selected switches, and remembers
   the chip as target; writes, reads and the stop go to that target through its ops. The bus lock
   is taken by the first start and released by the stop, so every start, even a refused one, needs
   a stop. The bit-level decoder assembles bytes from clock edges and makes the same start, write,
   read and stop calls. */
struct slot {
    const struct ksim_i2c_chip_ops *ops;
    void *chip;
    /* Nonzero refuses the address before the chip's own start is called. */
    int nack;
};

#define MAX_SWITCHES 8

struct ksim_i2c_bus {
    char name[32];
    pthread_mutex_t lock; /* held from a start to its stop */
    int in_transaction;
    struct slot slots[128];
    struct ksim_i2c_switch *switches[MAX_SWITCHES];
    unsigned switch_count;
    /* the chip of the current transaction */
    struct slot *target;
    uint8_t target_addr;
    long transactions, address_nacks;
};

/* A switch is a chip on its parent bus and also owns one child bus per channel. Chips on a child
   are reached through the parent while that channel is selected. */
struct ksim_i2c_switch {
    struct ksim_i2c_bus *parent;
    uint8_t addr;
    /* Bit mask of open channels, bit 0 for channel 0. It starts at 0, so nothing behind a new
       switch is reachable. */
    uint8_t selected;
    unsigned channels;
    struct ksim_i2c_bus *child[8];
};

struct ksim_i2c_bus *ksim_i2c_bus_new(const char *name)
{
    struct ksim_i2c_bus *bus = calloc(1, sizeof(*bus));
    if (!bus)
        abort();
    /* Copies at most 31 characters; calloc has already zeroed the last byte, which ends a longer
       name. */
    strncpy(bus->name, name ? name : "i2c", sizeof bus->name - 1);
    pthread_mutex_init(&bus->lock, NULL);
    return bus;
}

/* Chips still attached are not freed, and those that keep the bus pointer to detach themselves
   must be freed first. */
void ksim_i2c_bus_free(struct ksim_i2c_bus *bus)
{
    if (!bus)
        return;
    pthread_mutex_destroy(&bus->lock);
    free(bus);
}

/* A non-null ops marks a slot as taken, so a second chip at the same address gets -1. Attaching
   also clears a forced NACK. */
int ksim_i2c_attach(struct ksim_i2c_bus *bus, uint8_t addr, const struct ksim_i2c_chip_ops *ops, void *chip)
{
    if (addr > 0x7f || bus->slots[addr].ops)
        return -1;
    bus->slots[addr].ops = ops;
    bus->slots[addr].chip = chip;
    bus->slots[addr].nack = 0;
    return 0;
}

void ksim_i2c_detach(struct ksim_i2c_bus *bus, uint8_t addr)
{
    if (addr <= 0x7f)
        memset(&bus->slots[addr], 0, sizeof bus->slots[addr]);
}

void ksim_i2c_set_nack(struct ksim_i2c_bus *bus, uint8_t addr, int on)
{
    if (addr <= 0x7f)
        bus->slots[addr].nack = on;
}

/* The chip at addr on this bus or behind one of its selected switches. */
static struct slot *lookup(struct ksim_i2c_bus *bus, uint8_t addr, int depth)
{
    /* A chip directly on the bus hides one with the same address behind a switch. */
    if (bus->slots[addr].ops)
        return &bus->slots[addr];
    /* Bounds the recursion through nested switches; chips more than five switches deep are not
       found. */
    if (depth > 4)
        return NULL;
    /* If several open channels hold the address, the first in switch order, then the lowest
       channel, answers. */
    for (unsigned i = 0; i < bus->switch_count; i++) {
        struct ksim_i2c_switch *sw = bus->switches[i];
        for (unsigned c = 0; c < sw->channels; c++) {
            if (!(sw->selected & (1u << c)))
                continue;
            struct slot *s = lookup(sw->child[c], addr, depth + 1);
            if (s)
                return s;
        }
    }
    return NULL;
}

int ksim_i2c_start(struct ksim_i2c_bus *bus, uint8_t addr, int read)
{
    /* A repeated start finds the transaction open, keeps the lock and is not counted again. */
    if (!bus->in_transaction) {
        pthread_mutex_lock(&bus->lock);
        bus->in_transaction = 1;
        bus->transactions++;
    }
    /* Cleared before the lookup, so after a refused start writes fail, reads give 0xff and the
       stop calls no chip. */
    bus->target = NULL;
    if (addr > 0x7f)
        return -1;
    struct slot *s = lookup(bus, addr, 0);
    if (!s || s->nack || (s->ops->start && s->ops->start(s->chip, addr, read) != 0)) {
        /* Counts refusals by a chip that exists; an address with no chip also returns -1 but is
           not counted. */
        if (s)
            bus->address_nacks++;
        return -1;
    }
    bus->target = s;
    bus->target_addr = addr;
    return 0;
}

int ksim_i2c_write(struct ksim_i2c_bus *bus, uint8_t byte)
{
    struct slot *s = bus->target;
    if (!s)
        return -1;
    return s->ops->write && s->ops->write(s->chip, bus->target_addr, byte) == 0 ? 0 : -1;
}

uint8_t ksim_i2c_read(struct ksim_i2c_bus *bus)
{
    struct slot *s = bus->target;
    /* With nobody driving the line, it reads as all ones. */
    if (!s || !s->ops->read)
        return 0xff;
    return s->ops->read(s->chip, bus->target_addr);
}

void ksim_i2c_stop(struct ksim_i2c_bus *bus)
{
    struct slot *s = bus->target;
    /* Without an open transaction the lock is not held here, so it must not be released. */
    if (!bus->in_transaction)
        return;
    if (s && s->ops->stop)
        s->ops->stop(s->chip, bus->target_addr);
    bus->target = NULL;
    bus->in_transaction = 0;
    pthread_mutex_unlock(&bus->lock);
}

/* Register transfer: writes reg, then either writes n bytes or issues a repeated start and reads n
   bytes. Returns 0, or -1 at the first refusal, in which case part of the data may already have
   been written. */
int ksim_i2c_xfer(struct ksim_i2c_bus *bus, uint8_t addr, uint8_t reg, uint8_t *buf, unsigned n, int read)
{
    int rc = -1;
    if (ksim_i2c_start(bus, addr, 0) || ksim_i2c_write(bus, reg))
        goto out;
    if (read) {
        if (ksim_i2c_start(bus, addr, 1))
            goto out;
        for (unsigned i = 0; i < n; i++)
            buf[i] = ksim_i2c_read(bus);
    } else {
        for (unsigned i = 0; i < n; i++)
            if (ksim_i2c_write(bus, buf[i]))
                goto out;
    }
    rc = 0;
out:
    /* Reached on failure too, because even a refused start leaves the bus locked. */
    ksim_i2c_stop(bus);
    return rc;
}

long ksim_i2c_transactions(struct ksim_i2c_bus *bus)
{
    /* Loaded without the bus lock, which would block until a running transaction stops. */
    return __atomic_load_n(&bus->transactions, __ATOMIC_SEQ_CST);
}

long ksim_i2c_address_nacks(struct ksim_i2c_bus *bus)
{
    return __atomic_load_n(&bus->address_nacks, __ATOMIC_SEQ_CST);
}

/* ---- switches */

static int switch_write(void *chip, uint8_t addr, uint8_t byte)
{
    struct ksim_i2c_switch *sw = chip;
    /* Keeps bits of existing channels: with 4 channels, 0xff selects 0x0f. The choice applies from
       the next start, even a repeated one in the same transaction. */
    sw->selected = byte & (uint8_t)((1u << sw->channels) - 1);
    return 0;
}

static uint8_t switch_read(void *chip, uint8_t addr)
{
    return ((struct ksim_i2c_switch *)chip)->selected;
}

static const struct ksim_i2c_chip_ops switch_ops = {
    .write = switch_write,
    .read = switch_read,
};

struct ksim_i2c_switch *ksim_i2c_switch_new(struct ksim_i2c_bus *parent, uint8_t addr, unsigned channels)
{
    struct ksim_i2c_switch *sw;
    if (channels < 1 || channels > 8 || parent->switch_count == MAX_SWITCHES)
        return NULL;
    sw = calloc(1, sizeof(*sw));
    if (!sw)
        abort();
    /* Attached before the child buses are made, so a taken address leaves just sw to free. */
    if (ksim_i2c_attach(parent, addr, &switch_ops, sw)) {
        free(sw);
        return NULL;
    }
    sw->parent = parent;
    sw->addr = addr;
    sw->channels = channels;
    for (unsigned c = 0; c < channels; c++)
        sw->child[c] = ksim_i2c_bus_new(parent->name);
    parent->switches[parent->switch_count++] = sw;
    return sw;
}

/* Returns the child bus whether or not the channel is selected, for attaching chips to it. The
   switch keeps ownership. */
struct ksim_i2c_bus *ksim_i2c_switch_channel(struct ksim_i2c_switch *sw, unsigned index)
{
    return index < sw->channels ? sw->child[index] : NULL;
}

uint8_t ksim_i2c_switch_selected(struct ksim_i2c_switch *sw)
{
    return sw->selected;
}

/* Also frees the child buses, so chips that will detach themselves from one must be freed earlier. */
void ksim_i2c_switch_free(struct ksim_i2c_switch *sw)
{
    struct ksim_i2c_bus *parent;
    if (!sw)
        return;
    parent = sw->parent;
    ksim_i2c_detach(parent, sw->addr);
    for (unsigned i = 0; i < parent->switch_count; i++) {
        if (parent->switches[i] == sw) {
            /* The last switch fills the gap, which can change the order lookup searches in. */
            parent->switches[i] = parent->switches[--parent->switch_count];
            break;
        }
    }
    for (unsigned c = 0; c < sw->channels; c++)
        ksim_i2c_bus_free(sw->child[c]);
    free(sw);
}

/* ---- the bit-level decoder */

enum bits_state {
    B_IDLE,     /* waiting for a start */
    B_ADDRESS,  /* shifting in the address byte */
    B_WRITE,    /* shifting in a data byte */
    B_ACK_OUT,  /* the chip drives its acknowledge in the ninth clock */
    B_READ,     /* the chip shifts a byte out */
    B_ACK_IN,   /* the master's acknowledge of a byte read */
    B_WAIT,     /* NACKed: nothing until a stop or a start */
};

struct ksim_i2c_bits {
    pthread_mutex_t lock;
    struct ksim_i2c_bus *bus;
    int scl, sda;   /* the master's drive */
    int chip_sda;   /* the chip's drive */
    enum bits_state state;
    int bit;        /* bits of the byte done */
    uint8_t shift;
    int reading;    /* the address byte asked for a read */
    /* The chip's answer during B_ACK_OUT, the master's during B_ACK_IN. */
    int acked;
    /* Set once ksim_i2c_start was called, even if refused, as the bus then waits for a stop. */
    int in_transaction;
    struct ksim_i2c_bits_counts counts;
};

struct ksim_i2c_bits *ksim_i2c_bits_new(struct ksim_i2c_bus *bus)
{
    struct ksim_i2c_bits *d = calloc(1, sizeof(*d));
    if (!d)
        abort();
    pthread_mutex_init(&d->lock, NULL);
    d->bus = bus;
    d->scl = d->sda = d->chip_sda = 1;
    d->state = B_IDLE;
    return d;
}

void ksim_i2c_bits_free(struct ksim_i2c_bits *d)
{
    if (!d)
        return;
    /* Freed in mid-transaction, the decoder would otherwise leave the bus locked. */
    if (d->in_transaction)
        ksim_i2c_stop(d->bus);
    pthread_mutex_destroy(&d->lock);
    free(d);
}

/* Fetches the whole byte from the chip and puts its top bit on SDA while SCL is low, ready for the
   next rising edge. */
static void next_read_byte(struct ksim_i2c_bits *d)
{
    d->shift = ksim_i2c_read(d->bus);
    d->counts.bytes_read++;
    d->bit = 0;
    d->chip_sda = (d->shift >> 7) & 1;
    d->state = B_READ;
}

/* SCL falling: the chip changes what it drives. */
static void scl_fell(struct ksim_i2c_bits *d)
{
    switch (d->state) {
    case B_ADDRESS:
    case B_WRITE:
        /* The fall right after a start condition arrives with bit at 0 and must not end the byte;
           the fall after the eighth rise does. */
        if (d->bit < 8)
            break;
        if (d->state == B_ADDRESS) {
            d->reading = d->shift & 1;
            /* The upper seven bits are the address: 0xA1 is a read from 0x50. */
            d->acked = ksim_i2c_start(d->bus, d->shift >> 1, d->reading) == 0;
            d->in_transaction = 1;
        } else {
            d->acked = ksim_i2c_write(d->bus, d->shift) == 0;
            d->counts.bytes_written++;
        }
        if (!d->acked)
            d->counts.nacks++;
        d->chip_sda = d->acked ? 0 : 1;
        d->state = B_ACK_OUT;
        break;
    case B_ACK_OUT:
        /* The ninth clock is over, so the chip lets go of SDA before the next byte. */
        d->chip_sda = 1;
        if (!d->acked) {
            d->state = B_WAIT;
        } else if (d->reading) {
            next_read_byte(d);
        } else {
            d->state = B_WRITE;
            d->bit = 0;
            d->shift = 0;
        }
        break;
    case B_READ:
        if (d->bit < 8) {
            /* Bit 7 is already out, so after the first rise bit is 1 and this drives bit 6, and so
               on down to bit 0. */
            d->chip_sda = (d->shift >> (7 - d->bit)) & 1;
        } else {
            d->chip_sda = 1; /* the master acknowledges */
            d->state = B_ACK_IN;
        }
        break;
    case B_ACK_IN:
        /* Another byte is fetched only if the master acknowledged, since a fetch can move the
           chip's read position. */
        if (d->acked)
            next_read_byte(d);
        else
            d->state = B_WAIT;
        break;
    default:
        break;
    }
}

/* SCL rising: the receiver samples SDA. */
static void scl_rose(struct ksim_i2c_bits *d)
{
    /* Open-drain line: it is low if either side pulls it low. */
    int line = d->sda & d->chip_sda;
    switch (d->state) {
    case B_ADDRESS:
    case B_WRITE:
        if (d->bit < 8) {
            d->shift = (uint8_t)(d->shift << 1 | line);
            d->bit++;
        }
        break;
    case B_READ:
        d->bit++;
        break;
    /* SDA low in the ninth clock means the master wants another byte. */
    case B_ACK_IN:
        d->acked = line == 0;
        break;
    default:
        break;
    }
}

void ksim_i2c_bits_drive(struct ksim_i2c_bits *d, int scl, int sda)
{
    pthread_mutex_lock(&d->lock);
    scl = !!scl;
    sda = !!sda;
    /* SDA changing while SCL stays high is a start or a stop; a call that also changes SCL is
       handled as a clock edge. */
    if (scl && d->scl && sda != d->sda) {
        if (!sda) {
            /* a start, or a repeated start */
            d->counts.starts++;
            /* A start abandons any byte in progress. The bus hears of it only when the address
               byte is complete, so a repeated start needs no stop first. */
            d->state = B_ADDRESS;
            d->bit = 0;
            d->shift = 0;
            d->chip_sda = 1;
        } else {
            d->counts.stops++;
            /* A start followed by a stop without a full address byte never reached the bus, so
               there is nothing to stop. */
            if (d->in_transaction)
                ksim_i2c_stop(d->bus);
            d->in_transaction = 0;
            d->state = B_IDLE;
            d->chip_sda = 1;
        }
    } else if (scl && !d->scl) {
        /* Stored before sampling, so a call that raises SCL and sets SDA together samples the new
           level. */
        d->sda = sda;
        scl_rose(d);
    } else if (!scl && d->scl) {
        scl_fell(d);
    }
    d->scl = scl;
    d->sda = sda;
    pthread_mutex_unlock(&d->lock);
}

/* Just the master's level, as the chip side never holds the clock low. */
int ksim_i2c_bits_scl(struct ksim_i2c_bits *d)
{
    pthread_mutex_lock(&d->lock);
    int v = d->scl;
    pthread_mutex_unlock(&d->lock);
    return v;
}

/* The level on the wire, so a master that has released SDA sees the chip's acknowledge and data
   bits. */
int ksim_i2c_bits_sda(struct ksim_i2c_bits *d)
{
    pthread_mutex_lock(&d->lock);
    int v = d->sda & d->chip_sda;
    pthread_mutex_unlock(&d->lock);
    return v;
}

void ksim_i2c_bits_get_counts(struct ksim_i2c_bits *d, struct ksim_i2c_bits_counts *out)
{
    pthread_mutex_lock(&d->lock);
    *out = d->counts;
    pthread_mutex_unlock(&d->lock);
}
