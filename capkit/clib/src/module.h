/* Shared by the modules' counted start-up and shutdown. */
#ifndef CLIB_SRC_MODULE_H
#define CLIB_SRC_MODULE_H

/* One recursive lock guards every module counter, so a module started from
 * any thread (hash_init starts "HASH" on demand) starts exactly once. */
void module_lock(void);
void module_unlock(void);

/* The platform's start and shutdown hooks: nothing to do on POSIX. */
void platform_start(void);
void platform_shutdown(void);
void platform_shutdown_late(void);

#endif
