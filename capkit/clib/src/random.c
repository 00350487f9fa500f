/* Random and its default kind, drand48's linear congruential generator. */
#include "clib/random.h"

#include <math.h>
#include <string.h>

#include "clib/mem.h"
#include "clib/str.h"
#include "clib/util.h"
#include "module.h"

/* Draws integers, floating-point and Gaussian values from a pluggable generator, whose callbacks
   are copied into each Random next to its state. The generator delivers a requested number of
   bits, and the public functions shape them into a result while holding the lock if locking is on.
   random_init has to succeed before anything is drawn. One shared instance is counted by the
   module's init and deinit, and random_default starts it on first use. */
#define LCG_MULTIPLIER 0x5DEECE66DULL
#define LCG_ADDEND 0xBULL
#define LCG_MASK ((1ULL << 48) - 1)

typedef struct Lcg48 {
    uint64_t multiplier;
    uint64_t addend;
    uint64_t mask;
    uint64_t value;
} Lcg48;

static void *lcg_create(Random *random)
{
    (void)random;
    Lcg48 *s = mem_alloc(sizeof(*s));
    if (!s)
        return NULL;
    s->multiplier = LCG_MULTIPLIER;
    s->addend = LCG_ADDEND;
    s->mask = LCG_MASK;
    /* random_init overwrites this through set_seed before the first draw. */
    s->value = (uint64_t)random_unique_seed();
    return s;
}

static void lcg_set_seed(void *state, int64_t seed)
{
    Lcg48 *s = state;
    /* The XOR spreads small, similar seeds over the state, and lcg_get_seed reverses it. Only the
       low 48 bits of the seed count. */
    s->value = ((uint64_t)seed ^ s->multiplier) & s->mask;
}

static int32_t lcg_next(void *state, int bits)
{
    Lcg48 *s = state;
    s->value = (s->value * s->multiplier + s->addend) & s->mask;
    /* Takes the top bits, because the low bits of a generator modulo a power of two have short
       periods. For 31 bits the shift is 17 and the result is not negative; for 32 it may be. bits
       has to lie in 1 to 32. */
    return (int32_t)(uint32_t)(s->value >> (48 - bits));
}

static int64_t lcg_get_seed(void *state)
{
    Lcg48 *s = state;
    /* Computed from the current state, so after some draws it is the seed that continues the
       sequence from here, not the one originally set. */
    return (int64_t)((s->value ^ s->multiplier) & s->mask);
}

static void lcg_destroy(void *state)
{
    mem_free(state);
}

const RandomKind random_kind_lcg48 = {
    .create = lcg_create,
    .set_seed = lcg_set_seed,
    .next = lcg_next,
    .get_seed = lcg_get_seed,
    .destroy = lcg_destroy,
};

/* Every public call takes the lock once and works through the unlocked
 * helpers below: the lock is not recursive. A lock that cannot be taken
 * is done without. */
static bool enter(Random *r)
{
    /* The result says whether the lock was really taken and has to be handed to leave, so that a
       change of locking in between cannot unbalance the pair. */
    return r->locking && mutex_lock(&r->lock);
}

static void leave(Random *r, bool locked)
{
    if (locked)
        mutex_unlock(&r->lock);
}

static int32_t next_bits(Random *r, int bits)
{
    return r->next(r->state, bits);
}

static void set_seed_unlocked(Random *r, int64_t seed)
{
    r->seed = seed;
    r->set_seed(r->state, seed);
    /* A saved Gaussian belongs to the old sequence; kept, it would make the first Gaussian after
       reseeding independent of the seed. */
    r->have_saved_gaussian = false;
}

static int32_t next_int_unlocked(Random *r, int32_t n)
{
    /* n & -n isolates the lowest set bit, so this holds only for powers of two. The multiplication
       then keeps the top bits: for n = 8 it equals bits >> 28. */
    if ((n & -n) == n)
        return (int32_t)(((int64_t)n * next_bits(r, 31)) >> 31);
    int32_t bits, value;
    /* Draws again when bits falls in the incomplete last group of n values, which would favour
       small results. For n = 1073741825 any bits from n upwards is refused, since that group would
       end past 2^31 - 1 and the sum turns negative. Unsigned arithmetic keeps the wrap defined. */
    do {
        bits = next_bits(r, 31);
        value = bits % n;
    } while ((int32_t)((uint32_t)bits - (uint32_t)value + (uint32_t)(n - 1)) < 0);
    return value;
}

static double next_double_unlocked(Random *r)
{
    int64_t high = next_bits(r, 26);
    int64_t low = next_bits(r, 27);
    /* 26 + 27 = 53 bits fill a double's significand exactly, so the result lies in [0, 1) and its
       largest value is 1 - 2^-53. */
    return (double)((high << 27) + low) * 0x1p-53;
}

static int64_t last_unique_seed;

int64_t random_unique_seed(void)
{
    int64_t now = time_millis();
    int64_t last = __atomic_load_n(&last_unique_seed, __ATOMIC_RELAXED);
    for (;;) {
        /* Keeps the seeds strictly rising: two calls in millisecond 1000 get 1000 and 1001. The
           same rule covers a clock that steps back. */
        int64_t seed = now > last ? now : last + 1;
        /* A failed exchange loads the current value into last, so the next round computes a fresh
           seed from it. */
        if (__atomic_compare_exchange_n(&last_unique_seed, &last, seed, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return seed;
    }
}

bool random_init(Random *random, const RandomKind *kind)
{
    if (!random)
        return false;
    memset(random, 0, sizeof(*random));
    if (!kind)
        kind = &random_kind_lcg48;
    /* mutex_init comes last in the condition, so a kind that lacks a callback is refused before
       there is a lock to destroy. */
    if (!kind->create || !kind->set_seed || !kind->next || !mutex_init(&random->lock))
        return false;
    random->create = kind->create;
    random->set_seed = kind->set_seed;
    random->next = kind->next;
    random->get_seed = kind->get_seed;
    random->destroy = kind->destroy;
    random->state = kind->create(random);
    if (!random->state) {
        mutex_destroy(&random->lock);
        return false;
    }
    /* Set only once the lock exists, because random_set_seed below already goes through enter. */
    random->locking = 1;
    random_set_seed(random, random_unique_seed());
    return true;
}

Random *random_new(const RandomKind *kind)
{
    Random *random = mem_alloc(sizeof(*random));
    if (random && !random_init(random, kind)) {
        mem_free(random);
        random = NULL;
    }
    return random;
}

void random_destroy(Random *random)
{
    if (!random)
        return;
    if (random->destroy && random->state)
        random->destroy(random->state);
    random->state = NULL;
    mutex_destroy(&random->lock);
}

void random_delete(Random *random)
{
    if (!random)
        return;
    random_destroy(random);
    mem_free(random);
}

bool random_is_locking(const Random *random)
{
    return random && random->locking;
}

void random_set_locking(Random *random, bool locking)
{
    if (random)
        random->locking = locking ? 1 : 0;
}

int64_t random_set_seed(Random *random, int64_t seed)
{
    if (!random)
        return seed;
    bool locked = enter(random);
    set_seed_unlocked(random, seed);
    leave(random, locked);
    return seed;
}

int64_t random_seed(const Random *random)
{
    /* The seed last set, whatever has been drawn since; random_state_seed asks the generator
       itself instead. */
    return random ? random->seed : 0;
}

int64_t random_state_seed(Random *random)
{
    /* 0 may also be a genuine seed; random_can_report_seed tells the two cases apart. */
    if (!random || !random->get_seed)
        return 0;
    bool locked = enter(random);
    int64_t seed = random->get_seed(random->state);
    leave(random, locked);
    return seed;
}

bool random_can_report_seed(const Random *random)
{
    return random && random->get_seed;
}

int32_t random_next32(Random *random)
{
    if (!random)
        return 0;
    bool locked = enter(random);
    int32_t v = next_bits(random, 32);
    leave(random, locked);
    return v;
}

int64_t random_next64(Random *random)
{
    if (!random)
        return 0;
    bool locked = enter(random);
    int64_t high = next_bits(random, 32);
    int64_t low = next_bits(random, 32); /* sign-extended */
    leave(random, locked);
    /* A negative low word borrows one from the high word: high 1 and low -1 give 0xFFFFFFFF. The
       sum is unsigned so that the shift and the carry stay defined. */
    return (int64_t)(((uint64_t)high << 32) + (uint64_t)low);
}

int32_t random_next_int(Random *random, int32_t n)
{
    /* -1 cannot be mistaken for a result, since valid ones run from 0 to n - 1. */
    if (!random || n <= 0)
        return -1;
    bool locked = enter(random);
    int32_t v = next_int_unlocked(random, n);
    leave(random, locked);
    return v;
}

int64_t random_next_long(Random *random, int64_t n)
{
    if (!random || n <= 0)
        return -1;
    bool locked = enter(random);
    int64_t value;
    /* Bounds that fit an int32_t need only 31-bit draws; larger ones combine two draws into 63
       bits. */
    if (n < (1LL << 31)) {
        value = next_int_unlocked(random, (int32_t)n);
    } else {
        int64_t bits;
        /* The same refusal of an incomplete last group as in next_int_unlocked, with the limit at
           2^63 - 1. */
        do {
            /* 63 bits: the low word is taken unsigned, so bits never goes negative. */
            uint64_t high = (uint64_t)next_bits(random, 31);
            uint64_t low = (uint32_t)next_bits(random, 32);
            bits = (int64_t)((high << 32) + low);
            value = bits % n;
        } while ((int64_t)((uint64_t)bits + (uint64_t)n - (uint64_t)value - 1) < 0);
    }
    leave(random, locked);
    return value;
}

bool random_next_bool(Random *random)
{
    if (!random)
        return false;
    bool locked = enter(random);
    bool v = next_bits(random, 1) != 0;
    leave(random, locked);
    return v;
}

float random_next_float(Random *random)
{
    if (!random)
        return 0;
    bool locked = enter(random);
    /* A float holds 24 bits exactly, so the conversion cannot round up and the result stays below
       1. */
    float v = (float)next_bits(random, 24) * 0x1p-24f;
    leave(random, locked);
    return v;
}

double random_next_double(Random *random)
{
    if (!random)
        return 0;
    bool locked = enter(random);
    double v = next_double_unlocked(random);
    leave(random, locked);
    return v;
}

double random_next_gaussian(Random *random)
{
    if (!random)
        return 0;
    bool locked = enter(random);
    double v;
    if (random->have_saved_gaussian) {
        random->have_saved_gaussian = false;
        v = random->saved_gaussian;
    } else {
        double u, w, s;
        /* Picks points in the square from -1 to 1 until one falls inside the unit circle, leaving
           out the centre. */
        do {
            u = 2 * next_double_unlocked(random) - 1;
            w = 2 * next_double_unlocked(random) - 1;
            s = u * u + w * w;
        } while (s >= 1 || s == 0); /* log(0) has no finite answer */
        /* One accepted point yields two independent normal values, u * m and w * m. The second is
           saved, so the next call returns it without drawing. */
        double m = sqrt(-2 * log(s) / s);
        random->saved_gaussian = w * m;
        random->have_saved_gaussian = true;
        v = u * m;
    }
    leave(random, locked);
    return v;
}

static Random shared_random;
static int random_count;

int random_module_init(void)
{
    module_lock();
    int previous = random_count;
    if (previous == 0) {
        platform_start();
        if (!random_init(&shared_random, NULL))
            util_module_fail("RANDOM");
    }
    /* The release store comes after random_init and pairs with the acquire load in random_default:
       a thread that sees a non-zero count without the lock also sees the finished shared_random. */
    __atomic_store_n(&random_count, previous + 1, __ATOMIC_RELEASE);
    module_unlock();
    return previous;
}

void random_module_deinit(void)
{
    module_lock();
    /* Only the last of the counted users destroys the shared instance; a call at zero changes
       nothing. */
    if (random_count == 1)
        random_destroy(&shared_random);
    if (random_count > 0)
        __atomic_store_n(&random_count, random_count - 1, __ATOMIC_RELEASE);
    module_unlock();
}

Random *random_default(void)
{
    if (__atomic_load_n(&random_count, __ATOMIC_ACQUIRE) == 0) {
        /* Started on first use like the hash table's module; never released. */
        module_lock();
        /* Checked again under the lock, because another thread may have started the module since
           the first look. random_module_init takes the lock a second time, which its recursive
           type allows. */
        if (random_count == 0)
            random_module_init();
        module_unlock();
    }
    return &shared_random;
}
