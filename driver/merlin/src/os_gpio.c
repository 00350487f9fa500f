/* GPIO lines by number, with an active-low flag applied by this layer. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/gpio.h>
#include <merlin/os_types.h>
#include <merlin/log.h>

/* Claims a GPIO line and wraps it in a record that callers use with logical values. The polarity
   is applied by hand around the raw gpiod calls, which ignore the active-low setting of the line,
   so it is never applied twice. A failure at any step undoes the earlier ones and returns NULL. */
static struct os_gpio *gpio_create(u32 number, unsigned long flags, u32 active_low)
{
    struct os_gpio *gpio = kmalloc(sizeof(*gpio), GFP_KERNEL);
    int rc;

    if (!gpio)
        return NULL;
    rc = gpio_request_one(number, flags | (active_low ? GPIOF_ACTIVE_LOW : 0), "default");
    if (rc) {
        kslcom_log(3, "Can't request GPIO %u, error %d\n", number, rc);
        kfree(gpio);
        return NULL;
    }
    gpio->desc = gpio_to_desc(number);
    if (!gpio->desc) {
        kslcom_log(3, "Can't get gpio_desc for GPIO %u\n", number);
        gpio_free(number);
        kfree(gpio);
        return NULL;
    }
    gpio->number = number;
    gpio->active_low = !!active_low;
    return gpio;
}

struct os_gpio *os_gpio_create_in(u32 number, u32 active_low)
{
    return gpio_create(number, GPIOF_DIR_IN, active_low);
}

struct os_gpio *os_gpio_create_out(u32 number, u32 value, u32 active_low)
{
    /* The physical level: the logical value through the active-low flag. */
    u32 level = !!value ^ !!active_low;
    /* Value 1 on an active-low line gives 1 ^ 1 = 0, so the line starts low, which is its active
       state. */
    return gpio_create(number, GPIOF_DIR_OUT | (level ? GPIOF_INIT_HIGH : GPIOF_INIT_LOW), active_low);
}

/* Returns the logical 0 or 1; negative errors pass through without being inverted. */
int os_gpio_get(struct os_gpio *gpio)
{
    int v;
    if (!gpio)
        return -ENODEV;
    v = gpiod_get_raw_value(gpio->desc);
    if (v < 0)
        return v;
    return gpio->active_low ? !v : v;
}

void os_gpio_set(struct os_gpio *gpio, u32 value)
{
    if (!gpio)
        return;
    gpiod_set_raw_value(gpio->desc, gpio->active_low ? !value : !!value);
}

void os_gpio_delete(struct os_gpio *gpio)
{
    if (!gpio)
        return;
    gpio_free(gpio->number);
    kfree(gpio);
}
