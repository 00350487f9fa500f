/* The interrupt-line helper. */
#include <ksim/hw/irqline.h>
#include <ksim/sim.h>

/* Keeps an interrupt level in step with two words, the pending causes and the enable mask. Attach,
   raise, ack and set_enable change one field under the lock and then call update, which recomputes
   the level and passes it to the PCI function if there is one. Init must run first, as it creates
   the lock. */
static void update(struct ksim_irqline *line)
{
    line->level = (line->status & line->enable) != 0;
    if (line->f)
        ksim_pci_intx(line->f, line->level);
}

void ksim_irqline_init(struct ksim_irqline *line, struct ksim_pci_function *f)
{
    pthread_mutex_init(&line->lock, NULL);
    line->f = f;
    line->status = 0;
    line->enable = 0;
    line->level = 0;
}

/* The update hands the new function a level that was raised before it was attached. */
void ksim_irqline_attach(struct ksim_irqline *line, struct ksim_pci_function *f)
{
    pthread_mutex_lock(&line->lock);
    line->f = f;
    update(line);
    pthread_mutex_unlock(&line->lock);
}

void ksim_irqline_destroy(struct ksim_irqline *line)
{
    pthread_mutex_destroy(&line->lock);
}

void ksim_irqline_raise(struct ksim_irqline *line, uint32_t causes)
{
    pthread_mutex_lock(&line->lock);
    line->status |= causes;
    update(line);
    pthread_mutex_unlock(&line->lock);
}

/* With status 0x5 and enable 0x1, acking 0x1 leaves status 0x4 and the level falls to 0, although
   a cause is still pending. */
void ksim_irqline_ack(struct ksim_irqline *line, uint32_t causes)
{
    pthread_mutex_lock(&line->lock);
    line->status &= ~causes;
    update(line);
    pthread_mutex_unlock(&line->lock);
}

void ksim_irqline_set_enable(struct ksim_irqline *line, uint32_t mask)
{
    pthread_mutex_lock(&line->lock);
    line->enable = mask;
    update(line);
    pthread_mutex_unlock(&line->lock);
}

uint32_t ksim_irqline_status(struct ksim_irqline *line)
{
    pthread_mutex_lock(&line->lock);
    uint32_t v = line->status;
    pthread_mutex_unlock(&line->lock);
    return v;
}

uint32_t ksim_irqline_enabled(struct ksim_irqline *line)
{
    pthread_mutex_lock(&line->lock);
    uint32_t v = line->enable;
    pthread_mutex_unlock(&line->lock);
    return v;
}

int ksim_irqline_level(struct ksim_irqline *line)
{
    pthread_mutex_lock(&line->lock);
    int v = line->level;
    pthread_mutex_unlock(&line->lock);
    return v;
}
