/* GPIO lines by global number. A simulated chip registers lines and may
 * hook their levels; unhooked lines keep their level here, inputs read what
 * the test drives. */
#include <linux/gpio.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include "internal.h"

/* Keeps one table entry per global GPIO number and serves drivers and tests from it. The
   number-based direction, get and set calls look up a descriptor and pass it on, and the
   descriptor calls index back into the table by the number it holds. A line must be added before
   it can be requested, and adding wipes it, so hooks and driven levels are set afterwards. Logical
   values are flipped by active_low and then take the raw path. */
struct gpio_desc {
    unsigned number;
};

struct gpio_line {
    int present;
    int requested;
    char label[32];
    int out;
    /* Raw level last set as an output, 0 or 1; not read while the line is an input. */
    int value;
    int active_low;
    /* Level driven by the test, 0 or 1, or -1 while nothing drives the line. */
    int external;
    /* Held by pointer, so the table must stay valid while attached; get and set may each be null. */
    const struct ksim_gpio_hooks *hooks;
    void *ctx;
    struct gpio_desc desc;
};

static struct gpio_line lines[ARCH_NR_GPIOS];
static DEFINE_SPINLOCK(gpio_lock);

static struct gpio_line *line_of(const struct gpio_desc *desc)
{
    return desc ? &lines[desc->number] : NULL;
}

int ksim_gpio_add_lines(unsigned base, unsigned count)
{
    unsigned long flags;
    /* The end is exclusive: a range ending exactly at ARCH_NR_GPIOS still fits. */
    if (base + count > ARCH_NR_GPIOS)
        return -EINVAL;
    spin_lock_irqsave(&gpio_lock, flags);
    for (unsigned i = base; i < base + count; i++) {
        memset(&lines[i], 0, sizeof(lines[i]));
        lines[i].present = 1;
        /* The zero left by memset would read as driven low. */
        lines[i].external = -1;
        lines[i].desc.number = i;
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    return 0;
}

void ksim_gpio_remove_lines(unsigned base, unsigned count)
{
    unsigned long flags;
    spin_lock_irqsave(&gpio_lock, flags);
    /* Only present is cleared, so a holder can still free its request after the chip has gone. */
    for (unsigned i = base; i < base + count && i < ARCH_NR_GPIOS; i++)
        lines[i].present = 0;
    spin_unlock_irqrestore(&gpio_lock, flags);
}

void ksim_gpio_attach(unsigned line, const struct ksim_gpio_hooks *hooks, void *ctx)
{
    if (line >= ARCH_NR_GPIOS)
        return;
    lines[line].hooks = hooks;
    lines[line].ctx = ctx;
}

/* An output reads back what was set, even with a get hook; an input asks the hook first, then the
   driven level, and reads 0 when undriven. */
static int level_of(struct gpio_line *l)
{
    unsigned n = l->desc.number;
    if (l->out)
        return l->value;
    if (l->hooks && l->hooks->get)
        return l->hooks->get(l->ctx, n);
    return l->external < 0 ? 0 : l->external;
}

int ksim_gpio_level(unsigned line)
{
    if (line >= ARCH_NR_GPIOS || !lines[line].present)
        return -1;
    struct gpio_line *l = &lines[line];
    /* Tells the test that an input is undriven, where a driver would read 0. */
    if (!l->out && !(l->hooks && l->hooks->get) && l->external < 0)
        return -1;
    return level_of(l);
}

void ksim_gpio_drive(unsigned line, int level)
{
    /* On an output this is only remembered; it shows once the line is an input without a get hook. */
    if (line < ARCH_NR_GPIOS)
        lines[line].external = !!level;
}

int ksim_gpio_requested(unsigned line, char *label, size_t size)
{
    if (line >= ARCH_NR_GPIOS || !lines[line].requested)
        return 0;
    if (label)
        strlcpy(label, lines[line].label, size);
    return 1;
}

int ksim_gpio_is_output(unsigned line)
{
    return line < ARCH_NR_GPIOS && lines[line].out;
}

int ksim_gpio_active_low(unsigned line)
{
    return line < ARCH_NR_GPIOS && lines[line].active_low;
}

struct gpio_desc *gpio_to_desc(unsigned gpio)
{
    /* A number too big for int turns negative in the cast and is refused. */
    if (!gpio_is_valid((int)gpio) || !lines[gpio].present)
        return NULL;
    return &lines[gpio].desc;
}
EXPORT_SYMBOL(gpio_to_desc);

int desc_to_gpio(const struct gpio_desc *desc)
{
    return desc ? (int)desc->number : -EINVAL;
}
EXPORT_SYMBOL(desc_to_gpio);

int gpio_request(unsigned gpio, const char *label)
{
    unsigned long flags;
    int rc = 0;
    if (!gpio_is_valid((int)gpio))
        return -EINVAL;
    if (ksim_fault_should_fail(KSIM_FAULT_GPIO, "gpio_request"))
        return -EBUSY;
    spin_lock_irqsave(&gpio_lock, flags);
    struct gpio_line *l = &lines[gpio];
    if (!l->present)
        rc = -EPROBE_DEFER; /* a chip may still register it */
    else if (l->requested)
        rc = -EBUSY;
    else {
        l->requested = 1;
        l->active_low = 0;
        strlcpy(l->label, label ? label : "?", sizeof l->label);
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    if (!rc)
        ksim_count(KC_GPIOS, 1);
    return rc;
}
EXPORT_SYMBOL(gpio_request);

int gpio_request_one(unsigned gpio, unsigned long flags, const char *label)
{
    int rc = gpio_request(gpio, label);
    if (rc)
        return rc;
    struct gpio_desc *desc = gpio_to_desc(gpio);
    /* Polarity does not affect the initial level, which is raw: GPIOF_INIT_HIGH on an active-low
       line drives 1, and gpiod_get_value then returns 0. */
    if (flags & GPIOF_ACTIVE_LOW)
        lines[gpio].active_low = 1;
    if (flags & GPIOF_DIR_IN)
        rc = gpiod_direction_input(desc);
    else
        rc = gpiod_direction_output_raw(desc, (flags & GPIOF_INIT_HIGH) ? 1 : 0);
    /* Gives the request back, which also rebalances the KC_GPIOS count. */
    if (rc)
        gpio_free(gpio);
    return rc;
}
EXPORT_SYMBOL(gpio_request_one);

void gpio_free(unsigned gpio)
{
    unsigned long flags;
    int was = 0;
    if (gpio_is_valid((int)gpio)) {
        spin_lock_irqsave(&gpio_lock, flags);
        /* Read and cleared under one lock hold, so of two racing frees only one lowers the count. */
        was = lines[gpio].requested;
        lines[gpio].requested = 0;
        lines[gpio].out = 0;
        lines[gpio].active_low = 0;
        spin_unlock_irqrestore(&gpio_lock, flags);
    }
    if (!was) {
        ksim_report("gpio_free of GPIO %u, which is not requested", gpio);
        return;
    }
    ksim_count(KC_GPIOS, -1);
}
EXPORT_SYMBOL(gpio_free);

int gpiod_get_direction(struct gpio_desc *desc)
{
    struct gpio_line *l = line_of(desc);
    return l ? (l->out ? GPIOF_DIR_OUT : GPIOF_DIR_IN) : -EINVAL;
}
EXPORT_SYMBOL(gpiod_get_direction);

int gpiod_direction_input(struct gpio_desc *desc)
{
    struct gpio_line *l = line_of(desc);
    if (!l)
        return -EINVAL;
    l->out = 0;
    return 0;
}
EXPORT_SYMBOL(gpiod_direction_input);

int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
    struct gpio_line *l = line_of(desc);
    if (!l)
        return -EINVAL;
    /* Both fields are updated before the hook runs, so a hook that reads the line back gets the
       new level. */
    l->value = !!value;
    l->out = 1;
    if (l->hooks && l->hooks->set)
        l->hooks->set(l->ctx, desc->number, l->value);
    return 0;
}
EXPORT_SYMBOL(gpiod_direction_output_raw);

int gpiod_direction_output(struct gpio_desc *desc, int value)
{
    struct gpio_line *l = line_of(desc);
    if (!l)
        return -EINVAL;
    /* For example, value 5 on an active-low line becomes 1, then 1 ^ 1 = 0, so the line goes low. */
    return gpiod_direction_output_raw(desc, !!value ^ l->active_low);
}
EXPORT_SYMBOL(gpiod_direction_output);

int gpiod_get_raw_value(const struct gpio_desc *desc)
{
    struct gpio_line *l = line_of(desc);
    if (!l) {
        ksim_report("gpiod_get_raw_value of a null descriptor");
        return -EINVAL;
    }
    return level_of(l);
}
EXPORT_SYMBOL(gpiod_get_raw_value);

void gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
    struct gpio_line *l = line_of(desc);
    if (!l) {
        ksim_report("gpiod_set_raw_value of a null descriptor");
        return;
    }
    /* A set on an input is dropped, not saved for a later switch to output. */
    if (!l->out)
        return;
    l->value = !!value;
    if (l->hooks && l->hooks->set)
        l->hooks->set(l->ctx, desc->number, l->value);
}
EXPORT_SYMBOL(gpiod_set_raw_value);

int gpiod_get_value(const struct gpio_desc *desc)
{
    int v = gpiod_get_raw_value(desc);
    /* Errors must skip the flip: it would change the error code, and a null descriptor has no line
       to read active_low from. */
    return v < 0 ? v : v ^ line_of(desc)->active_low;
}
EXPORT_SYMBOL(gpiod_get_value);

void gpiod_set_value(struct gpio_desc *desc, int value)
{
    struct gpio_line *l = line_of(desc);
    if (l)
        gpiod_set_raw_value(desc, !!value ^ l->active_low);
}
EXPORT_SYMBOL(gpiod_set_value);

int gpiod_is_active_low(const struct gpio_desc *desc)
{
    struct gpio_line *l = line_of(desc);
    return l ? l->active_low : 0;
}
EXPORT_SYMBOL(gpiod_is_active_low);

int gpio_direction_input(unsigned gpio)
{
    return gpiod_direction_input(gpio_to_desc(gpio));
}
EXPORT_SYMBOL(gpio_direction_input);

int gpio_direction_output(unsigned gpio, int value)
{
    /* Raw, as are the other number-based calls: active_low is not applied. An absent line gives a
       null descriptor and so -EINVAL. */
    return gpiod_direction_output_raw(gpio_to_desc(gpio), value);
}
EXPORT_SYMBOL(gpio_direction_output);

int gpio_get_value(unsigned gpio)
{
    return gpiod_get_raw_value(gpio_to_desc(gpio));
}
EXPORT_SYMBOL(gpio_get_value);

void gpio_set_value(unsigned gpio, int value)
{
    gpiod_set_raw_value(gpio_to_desc(gpio), value);
}
EXPORT_SYMBOL(gpio_set_value);
