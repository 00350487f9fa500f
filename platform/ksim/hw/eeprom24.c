/* The 24Cxx EEPROM. */
#include <ksim/hw/eeprom24.h>
#include <ksim/hw/i2c.h>
#include <ksim/sim.h>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Models a serial EEPROM as a chip on the simulated I2C bus. The first bytes of a write
   transaction set the pointer, and ee_write queues those that follow in pend. At the stop, ee_stop
   marks the chip busy and schedules cycle_end, whose callback finish_cycle copies the queue into
   data and clears busy. Until then ee_start refuses the address. Reads come straight from data at
   the pointer, which keeps its value between transactions. */
static const struct {
    uint32_t size;
    /* Has to be a power of two, since ee_write wraps the pointer with page - 1 as a mask. */
    uint16_t page;
    uint8_t addr_bytes;
} kinds[] = {
    [KSIM_24C01] = { 128, 8, 1 },    [KSIM_24C02] = { 256, 8, 1 },     [KSIM_24C04] = { 512, 16, 1 },
    [KSIM_24C08] = { 1024, 16, 1 },  [KSIM_24C16] = { 2048, 16, 1 },   [KSIM_24C32] = { 4096, 32, 2 },
    [KSIM_24C64] = { 8192, 32, 2 },  [KSIM_24C128] = { 16384, 64, 2 }, [KSIM_24C256] = { 32768, 64, 2 },
};

struct pending {
    uint32_t offset;
    uint8_t value;
};

struct ksim_eeprom24 {
    pthread_mutex_t lock;
    struct ksim_i2c_bus *bus;
    uint8_t addr;
    unsigned blocks; /* device addresses answered */
    /* How many block addresses were really attached; the free function detaches just these. */
    unsigned attached;
    uint32_t size, page;
    unsigned addr_bytes;
    uint8_t *data;
    uint32_t pointer;
    unsigned addr_seen; /* address bytes of this write so far */
    struct pending *pend;
    unsigned pend_count;
    int busy;
    int64_t write_ns;
    struct ksim_event *cycle_end;
    long cycles, busy_nacks;
};

/* Event callback at the end of the write cycle. The queue is emptied and busy cleared under one
   hold of the lock, so the next accepted start finds the new contents and an empty queue. */
static void finish_cycle(void *ctx)
{
    struct ksim_eeprom24 *e = ctx;
    pthread_mutex_lock(&e->lock);
    for (unsigned i = 0; i < e->pend_count; i++)
        e->data[e->pend[i].offset] = e->pend[i].value;
    e->pend_count = 0;
    e->busy = 0;
    e->cycles++;
    pthread_mutex_unlock(&e->lock);
}

/* Each address above the first selects the next 256 bytes: with a base of 0x50, address 0x53 gives
   offset 768. */
static uint32_t block_of(const struct ksim_eeprom24 *e, uint8_t addr)
{
    return (uint32_t)(addr - e->addr) * 256u;
}

static int ee_start(void *chip, uint8_t addr, int read)
{
    struct ksim_eeprom24 *e = chip;
    int rc = 0;
    pthread_mutex_lock(&e->lock);
    if (e->busy) {
        e->busy_nacks++;
        rc = -1;
    } else {
        /* Multi-block parts take the upper pointer bits from the device address and keep the low
           byte, so a read without a new address byte continues at the same low offset in the
           addressed block. */
        if (e->blocks > 1)
            e->pointer = block_of(e, addr) | (e->pointer & 0xff);
        /* A write start expects the address bytes again; a read start counts them as already
           received. */
        e->addr_seen = read ? e->addr_bytes : 0;
    }
    pthread_mutex_unlock(&e->lock);
    return rc;
}

static int ee_write(void *chip, uint8_t addr, uint8_t byte)
{
    struct ksim_eeprom24 *e = chip;
    pthread_mutex_lock(&e->lock);
    if (e->addr_seen < e->addr_bytes) {
        if (e->addr_bytes == 2 && e->addr_seen == 0)
            e->pointer = (uint32_t)byte << 8;
        else if (e->addr_bytes == 2)
            e->pointer = (e->pointer & 0xff00) | byte;
        else
            e->pointer = (e->blocks > 1 ? block_of(e, addr) : 0) | byte;
        /* Drops address bits beyond the array: on the 128-byte part 0x90 becomes 0x10. */
        e->pointer %= e->size;
        e->addr_seen++;
    } else {
        /* Later bytes of a page write overwrite earlier ones at the same place. */
        unsigned i;
        for (i = 0; i < e->pend_count && e->pend[i].offset != e->pointer; i++)
            ;
        /* No queued entry has this offset, so the queue grows by one; otherwise the found entry is
           overwritten. */
        if (i == e->pend_count)
            e->pend_count++;
        e->pend[i].offset = e->pointer;
        e->pend[i].value = byte;
        /* Only the bits inside the page advance: with a page of 16, offset 0x1f is followed by
           0x10, not 0x20. */
        e->pointer = (e->pointer & ~(e->page - 1)) | ((e->pointer + 1) & (e->page - 1));
    }
    pthread_mutex_unlock(&e->lock);
    return 0;
}

static uint8_t ee_read(void *chip, uint8_t addr)
{
    struct ksim_eeprom24 *e = chip;
    pthread_mutex_lock(&e->lock);
    uint8_t v = e->data[e->pointer];
    /* Unlike a page write, a read runs across pages and blocks and wraps only at the end of the
       array. */
    e->pointer = (e->pointer + 1) % e->size;
    pthread_mutex_unlock(&e->lock);
    return v;
}

static void ee_stop(void *chip, uint8_t addr)
{
    struct ksim_eeprom24 *e = chip;
    pthread_mutex_lock(&e->lock);
    /* A transaction that only set the pointer, as before a random read, has queued nothing and
       starts no cycle. */
    int start = e->pend_count > 0 && !e->busy;
    if (start)
        e->busy = 1;
    int64_t ns = e->write_ns;
    pthread_mutex_unlock(&e->lock);
    if (start)
        ksim_event_schedule_in(e->cycle_end, ns);
}

static const struct ksim_i2c_chip_ops ee_ops = {
    .start = ee_start,
    .write = ee_write,
    .read = ee_read,
    .stop = ee_stop,
};

/* Returns NULL if one of the block addresses cannot be attached; running out of memory aborts
   instead. */
struct ksim_eeprom24 *ksim_eeprom24_new(struct ksim_i2c_bus *bus, uint8_t addr, enum ksim_eeprom24_kind kind)
{
    struct ksim_eeprom24 *e = calloc(1, sizeof(*e));
    if (!e)
        abort();
    pthread_mutex_init(&e->lock, NULL);
    e->bus = bus;
    e->addr = addr;
    e->size = kinds[kind].size;
    e->page = kinds[kind].page;
    e->addr_bytes = kinds[kind].addr_bytes;
    /* One address per 256 bytes for the one-byte parts: 2048 bytes give 8 blocks. Two-byte parts
       reach the whole array through a single address. */
    e->blocks = e->addr_bytes == 1 && e->size > 256 ? e->size / 256 : 1;
    e->data = malloc(e->size);
    e->pend = calloc(e->page, sizeof(*e->pend));
    if (!e->data || !e->pend)
        abort();
    memset(e->data, 0xff, e->size);
    e->write_ns = 5000000;
    e->cycle_end = ksim_event_new(finish_cycle, e);
    for (unsigned b = 0; b < e->blocks; b++) {
        if (ksim_i2c_attach(bus, (uint8_t)(addr + b), &ee_ops, e)) {
            ksim_eeprom24_free(e);
            return NULL;
        }
        e->attached++;
    }
    return e;
}

void ksim_eeprom24_free(struct ksim_eeprom24 *e)
{
    if (!e)
        return;
    /* After a failed attach in the constructor, the remaining addresses may belong to other chips.
       If the third of four was taken, attached is 2 and just the first two are released. */
    for (unsigned b = 0; b < e->attached; b++)
        ksim_i2c_detach(e->bus, (uint8_t)(e->addr + b));
    /* The event's callback uses data, pend and the lock, so it goes before them. */
    ksim_event_free(e->cycle_end);
    free(e->data);
    free(e->pend);
    pthread_mutex_destroy(&e->lock);
    free(e);
}

/* Gives direct access to the array without the lock. Queued bytes are not in it until the cycle
   ends, and the pointer is valid until the EEPROM is freed. */
uint8_t *ksim_eeprom24_data(struct ksim_eeprom24 *e)
{
    return e->data;
}

size_t ksim_eeprom24_size(const struct ksim_eeprom24 *e)
{
    return e->size;
}

unsigned ksim_eeprom24_page_size(const struct ksim_eeprom24 *e)
{
    return e->page;
}

void ksim_eeprom24_set_write_time(struct ksim_eeprom24 *e, int64_t ns)
{
    pthread_mutex_lock(&e->lock);
    e->write_ns = ns;
    pthread_mutex_unlock(&e->lock);
}

int ksim_eeprom24_busy(struct ksim_eeprom24 *e)
{
    pthread_mutex_lock(&e->lock);
    int v = e->busy;
    pthread_mutex_unlock(&e->lock);
    return v;
}

long ksim_eeprom24_write_cycles(struct ksim_eeprom24 *e)
{
    pthread_mutex_lock(&e->lock);
    long v = e->cycles;
    pthread_mutex_unlock(&e->lock);
    return v;
}

long ksim_eeprom24_busy_nacks(struct ksim_eeprom24 *e)
{
    pthread_mutex_lock(&e->lock);
    long v = e->busy_nacks;
    pthread_mutex_unlock(&e->lock);
    return v;
}
