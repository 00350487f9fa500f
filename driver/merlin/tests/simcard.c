/* Model of the minimal simulated card. */
#include "simcard.h"
#include "simcard_regs.h"

#include <pthread.h>
#include <stdlib.h>

/* Simulates the card's registers behind PCI read and write hooks and drives the interrupt line
   from them. Driver accesses arrive in card_read and card_write, while tests use the simcard_
   functions from outside; both sides share the status and enable words under one mutex. Each
   change to either word must be followed by update_line. */
struct simcard {
    pthread_mutex_t lock;
    struct simcard_options opt;
    struct ksim_pci_function *f;
    uint32_t status;
    uint32_t enable;
    uint32_t scratch;
    /* Latches once set, so a test can still see the early enable after the driver has masked or
       disabled interrupts. */
    int enabled_unmasked;
};

/* Sets the line as a level, high while a pending bit is also enabled. Callers hold the lock, so
   the line matches the registers. */
static void update_line(struct simcard *card)
{
    ksim_pci_intx(card->f, (card->status & card->enable) != 0);
}

static uint64_t card_read(void *model, int bar, uint64_t offset, int width)
{
    struct simcard *card = model;
    uint32_t v = 0;
    if (bar != 0)
        return 0;
    pthread_mutex_lock(&card->lock);
    /* Rounds down to the register's word. A read at offset 2 selects the id register and the final
       shift by 16 bits yields the vendor. */
    switch (offset & ~3u) {
    case SIMCARD_REG_ID:
        v = (uint32_t)card->opt.vendor << 16 | card->opt.device;
        break;
    case SIMCARD_REG_SERIAL:
        v = card->opt.serial;
        break;
    case SIMCARD_REG_IRQ_STATUS:
        v = card->status;
        break;
    case SIMCARD_REG_IRQ_ENABLE:
        v = card->enable;
        break;
    case SIMCARD_REG_CONTROL:
        v = card->opt.fail_init ? SIMCARD_CONTROL_FAIL_INIT : 0;
        break;
    case SIMCARD_REG_SCRATCH:
        v = card->scratch;
        break;
    }
    pthread_mutex_unlock(&card->lock);
    /* Narrow reads see their bytes of the 32-bit register. */
    return v >> (8 * (offset & 3));
}

static void card_write(void *model, int bar, uint64_t offset, int width, uint64_t value)
{
    struct simcard *card = model;
    if (bar != 0)
        return;
    pthread_mutex_lock(&card->lock);
    /* Unlike reads, writes must hit the exact register offset; others change nothing. */
    switch (offset) {
    case SIMCARD_REG_IRQ_STATUS:
        /* Ones clear: with status 3, writing 1 leaves 2 pending and the line may stay high. */
        card->status &= ~(uint32_t)value;
        break;
    case SIMCARD_REG_IRQ_ENABLE:
        /* Tested before enable is overwritten, so only a change from zero to nonzero counts.
           Command bit 0x400 is PCI's INTx disable. */
        if (value && !card->enable && !(ksim_pci_command(card->f) & 0x400))
            card->enabled_unmasked = 1;
        card->enable = (uint32_t)value;
        break;
    case SIMCARD_REG_SCRATCH:
        card->scratch = (uint32_t)value;
        break;
    }
    update_line(card);
    pthread_mutex_unlock(&card->lock);
}

static const struct ksim_pci_ops card_ops = { card_read, card_write };

struct simcard *simcard_create(const struct simcard_options *options)
{
    struct simcard *card = calloc(1, sizeof(*card));
    struct ksim_pci_desc d = { 0 };

    pthread_mutex_init(&card->lock, NULL);
    card->opt = *options;
    if (!card->opt.vendor)
        card->opt.vendor = 0x5555;
    /* Bits pending from the start do not raise the line until the driver enables them. */
    card->status = options->pending;
    d.vendor = card->opt.vendor;
    d.device = card->opt.device;
    d.subvendor = card->opt.vendor;
    d.subdevice = 0x0001;
    d.class_code = 0x040000; /* multimedia video */
    d.irq = options->irq;
    d.pcie = 1;
    d.bars[0].size = SIMCARD_BAR0_SIZE;
    d.bars[0].io = options->bar0_io;
    d.bars[4].size = SIMCARD_BAR4_SIZE;
    d.ops = &card_ops;
    d.model = card;
    /* Probing runs the model's hooks, which need the function. */
    card->f = ksim_pci_create(&d);
    ksim_pci_probe(card->f);
    return card;
}

struct ksim_pci_function *simcard_function(struct simcard *card)
{
    return card->f;
}

void simcard_raise(struct simcard *card, uint32_t bits)
{
    pthread_mutex_lock(&card->lock);
    card->status |= bits;
    update_line(card);
    pthread_mutex_unlock(&card->lock);
}

uint32_t simcard_pending(struct simcard *card)
{
    pthread_mutex_lock(&card->lock);
    uint32_t v = card->status;
    pthread_mutex_unlock(&card->lock);
    return v;
}

uint32_t simcard_enabled(struct simcard *card)
{
    pthread_mutex_lock(&card->lock);
    uint32_t v = card->enable;
    pthread_mutex_unlock(&card->lock);
    return v;
}

int simcard_enabled_unmasked(struct simcard *card)
{
    pthread_mutex_lock(&card->lock);
    int v = card->enabled_unmasked;
    pthread_mutex_unlock(&card->lock);
    return v;
}

void simcard_destroy(struct simcard *card)
{
    if (!card)
        return;
    /* The function goes first, because its hooks use the lock and the card. */
    ksim_pci_destroy(card->f);
    pthread_mutex_destroy(&card->lock);
    free(card);
}
