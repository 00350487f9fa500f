/*
 * Drives GPIO lines through opaque descriptors instead of global numbers. The plain value calls
 * use logical levels and the raw ones the electrical level: on an active-low line, logical 1 is
 * raw 0.
 */
#ifndef _LINUX_GPIO_CONSUMER_H
#define _LINUX_GPIO_CONSUMER_H

struct gpio_desc;

int gpiod_get_direction(struct gpio_desc *desc);
int gpiod_direction_input(struct gpio_desc *desc);
int gpiod_direction_output(struct gpio_desc *desc, int value);
int gpiod_direction_output_raw(struct gpio_desc *desc, int value);
int gpiod_get_value(const struct gpio_desc *desc);
void gpiod_set_value(struct gpio_desc *desc, int value);
int gpiod_get_raw_value(const struct gpio_desc *desc);
void gpiod_set_raw_value(struct gpio_desc *desc, int value);
int gpiod_is_active_low(const struct gpio_desc *desc);
/* Here the variants for sleeping contexts are the same functions under another name. */
#define gpiod_get_value_cansleep gpiod_get_value
#define gpiod_set_value_cansleep gpiod_set_value
#define gpiod_get_raw_value_cansleep gpiod_get_raw_value
#define gpiod_set_raw_value_cansleep gpiod_set_raw_value

#endif
