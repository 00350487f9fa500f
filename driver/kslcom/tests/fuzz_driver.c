/* Runs the fuzz target without libFuzzer: pseudo-random inputs from a fixed
 * seed, so a normal sanitizer build covers it in a few seconds. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static uint64_t state = 0x9E3779B97F4A7C15ull;

static uint64_t next(void)
{
    /* xorshift64* */
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

int main(int argc, char **argv)
{
    long runs = argc > 1 ? strtol(argv[1], NULL, 10) : 4000;
    uint8_t buf[512];

    if (runs <= 0) {
        fprintf(stderr, "usage: %s [runs]\n", argv[0]);
        return 2;
    }
    for (long r = 0; r < runs; r++) {
        size_t n = (size_t)(next() % sizeof(buf));
        for (size_t i = 0; i < n; i++)
            buf[i] = (uint8_t)next();
        /* Bias a few bytes towards the small geometry paths. */
        if (n > 8 && (r & 1))
            for (size_t i = 1; i < 8; i++)
                buf[i] &= 0x7F;
        LLVMFuzzerTestOneInput(buf, n);
    }
    printf("%ld inputs\n", runs);
    return 0;
}
