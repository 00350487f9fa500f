/* The calling task's credentials: its own process's (root) or, while it
 * acts for a caller, the caller's. */
#ifndef _LINUX_CRED_H
#define _LINUX_CRED_H

#include <linux/sched.h>
#include <linux/uidgid.h>

static inline kuid_t current_uid(void)
{
    return current->ksim_uid;
}

static inline kuid_t current_euid(void)
{
    return current->ksim_euid;
}

static inline kgid_t current_gid(void)
{
    return current->ksim_gid;
}

static inline kgid_t current_egid(void)
{
    return current->ksim_egid;
}

#endif
