/* The select loop (Chain) that carries every socket and timer of
 * mediaserver, and its one-shot timer module (Lifetime). */
#ifndef UPNP_CHAIN_H
#define UPNP_CHAIN_H

#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The head of every object put on a Chain; absent slots stay null. The
 * Chain owns the module memory (malloc'd) and frees it after Destroy. */
typedef struct ChainModule {
    void (*PreSelect)(void *module, fd_set *readset, fd_set *writeset, fd_set *errorset,
                      int *blocktime);
    void (*PostSelect)(void *module, int slct, fd_set *readset, fd_set *writeset, fd_set *errorset);
    void (*Destroy)(void *module);
} ChainModule;

typedef struct Chain Chain;

Chain *ChainCreate(void);
void ChainAddModule(Chain *chain, void *module);
/* Runs the loop until stopped, then destroys every module and frees the chain. */
void ChainStart(Chain *chain);
/* Destroys the modules and frees a chain that was never started. */
void ChainDestroy(Chain *chain);
/* Any thread while the chain exists (not a signal handler: see below):
 * set the stop flag and wake the loop. */
void ChainStop(Chain *chain);
/* Any thread: make a waiting select return at once. */
void ChainForceUnblock(Chain *chain);
/* Async-signal-safe stop request for every Chain of the process; it stays
 * in force, so a loop started afterwards stops at once too. */
void ChainStopFromSignal(void);

/* Adds fd to the set when select can carry it; 0 (and nothing added) for a
 * descriptor at or above FD_SETSIZE or below 0. */
int ChainWatch(int fd, fd_set *set);
/* Closes a new descriptor that select could not carry; 1 when fd is usable. */
int ChainAcceptDescriptor(int fd);

/* Milliseconds of the monotonic clock. */
long long ChainMonotonicMs(void);

typedef struct Lifetime Lifetime;
typedef void (*LifetimeCallback)(void *object);

Lifetime *LifetimeCreate(Chain *chain);
/* Schedules expire(object) in seconds (whole seconds of a monotonic clock). */
void LifetimeAdd(Lifetime *lifetime, void *object, int seconds, LifetimeCallback expire,
                 LifetimeCallback destroy);
/* Removes every entry of object, calling its destroy callback (when set). */
void LifetimeRemove(Lifetime *lifetime, void *object);

#ifdef __cplusplus
}
#endif

#endif
