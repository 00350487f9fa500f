/*
 * Defines NULL, the boolean constants and offsetof, replacing macros of the first and last that an
 * earlier header may have set.
 */
#ifndef _LINUX_STDDEF_H
#define _LINUX_STDDEF_H

#undef NULL
#define NULL ((void *)0)

enum {
    false = 0,
    true = 1
};

#undef offsetof
#define offsetof(TYPE, MEMBER) __builtin_offsetof(TYPE, MEMBER)

#endif
