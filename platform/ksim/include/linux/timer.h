/* Timers (the 4.1 form: the callback takes the data word). Callbacks run
 * on ksim's timer thread in soft-interrupt context. */
#ifndef _LINUX_TIMER_H
#define _LINUX_TIMER_H

#include <linux/list.h>
#include <linux/jiffies.h>

struct timer_list {
    struct list_head entry;
    /* An absolute time in jiffies, not a delay; callers usually pass jiffies plus an interval. */
    unsigned long expires;
    void (*function)(unsigned long);
    unsigned long data;
    int ksim_pending;
};

/* The list pointers stay NULL because the timer is on no list until it is armed. */
#define __TIMER_INITIALIZER(_function, _expires, _data) { \
    .entry = { NULL, NULL }, .function = (_function), .expires = (_expires), .data = (_data) }
#define DEFINE_TIMER(_name, _function, _expires, _data) \
    struct timer_list _name = __TIMER_INITIALIZER(_function, _expires, _data)

void init_timer(struct timer_list *timer);

static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
    /* Initialise first, then fill in the callback. The expiry is left to the caller, through
       expires and add_timer() or through mod_timer(). */
    init_timer(timer);
    timer->function = function;
    timer->data = data;
}

void add_timer(struct timer_list *timer);
/* Also arms a timer that is not pending; returns 1 if it was pending and 0 if not. */
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
/* Also waits for a running callback to finish, so the caller must not hold a lock that the
   callback takes. */
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);

#endif
