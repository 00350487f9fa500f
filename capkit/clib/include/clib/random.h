/* Random: a pseudo-random generator with a pluggable kind; the default kind
 * is drand48's 48-bit linear congruential generator. Not for secrets. */
#ifndef CLIB_RANDOM_H
#define CLIB_RANDOM_H

#include "clib/defs.h"
#include "clib/thread.h"

CLIB_BEGIN_DECLS

typedef struct Random Random;

typedef struct RandomKind {
    void *(*create)(Random *random);
    void (*set_seed)(void *state, int64_t seed);
    int32_t (*next)(void *state, int bits); /* the top bits of the next value */
    int64_t (*get_seed)(void *state);       /* may be null */
    void (*destroy)(void *state);
} RandomKind;

struct Random {
    double saved_gaussian;
    bool have_saved_gaussian;
    int64_t seed;
    void *(*create)(Random *random);
    void (*set_seed)(void *state, int64_t seed);
    int32_t (*next)(void *state, int bits);
    int64_t (*get_seed)(void *state);
    void (*destroy)(void *state);
    void *state;
    int locking;
    Mutex lock;
};

extern const RandomKind random_kind_lcg48;

/* The shared generator (locking); starts the "RANDOM" module if needed. */
Random *random_default(void);
Random *random_new(const RandomKind *kind);
bool random_init(Random *random, const RandomKind *kind);
void random_delete(Random *random);
void random_destroy(Random *random);

bool random_is_locking(const Random *random);
void random_set_locking(Random *random, bool locking);
int64_t random_set_seed(Random *random, int64_t seed);
int64_t random_seed(const Random *random);
int64_t random_state_seed(Random *random);
bool random_can_report_seed(const Random *random);

int32_t random_next32(Random *random);
int64_t random_next64(Random *random);
/* In [0, n); -1 for n <= 0. */
int32_t random_next_int(Random *random, int32_t n);
int64_t random_next_long(Random *random, int64_t n);
bool random_next_bool(Random *random);
float random_next_float(Random *random);
double random_next_double(Random *random);
double random_next_gaussian(Random *random);

int64_t random_unique_seed(void);

int random_module_init(void);
void random_module_deinit(void);

CLIB_END_DECLS

#endif
