/* Drives the library for the tests that compare it with outside peers
 * (md5sum, iconv, Python models, libfaketime):
 *   clib_probe md5 FILE PATTERN... digest of FILE fed in pieces of PATTERN's sizes ("55,56"), in turn
 *   clib_probe utf8                UTF-32LE code points on stdin to UTF-8 on stdout
 *   clib_probe random SEED COUNT   COUNT draws of every kind, each kind from SEED
 *   clib_probe floattext           "d HEX64" / "f HEX32" lines to their shortest text
 *   clib_probe timetext            millisecond lines to "time text|appended time text"
 *   clib_probe eventwait MS        a timed wait while another thread wakes the waiter
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "clib/clib.h"

static int fail(const char *what)
{
    fprintf(stderr, "clib_probe: %s\n", what);
    return 1;
}

/* Feeds the bytes in pieces of the sizes in pattern ("55,56,63"), in turn. */
static void digest_in_pieces(const uint8_t *p, uint64_t size, const char *pattern)
{
    Md5Context ctx;
    md5_init(&ctx);
    const char *next = pattern;
    while (size > 0) {
        char *end;
        size_t take = strtoul(next, &end, 10);
        next = *end == ',' ? end + 1 : pattern;
        if (take == 0 || take > size)
            take = size;
        md5_update(&ctx, p, take);
        p += take;
        size -= take;
    }
    uint8_t digest[16];
    md5_final(&ctx, digest);
    for (int i = 0; i < 16; i++)
        printf("%02x", digest[i]);
    printf("\n");
}

static int run_md5(int argc, char **argv)
{
    if (argc < 4)
        return fail("md5 FILE PATTERN...");
    FILE *f = fopen(argv[2], "rb");
    if (!f)
        return fail("cannot open the file");
    Buffer content;
    buffer_init(&content);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        buffer_put(&content, chunk, n, 0);
    fclose(f);
    uint64_t size = buffer_size(&content);
    const uint8_t *p = size ? buffer_access(&content) : (const uint8_t *)"";
    for (int i = 3; i < argc; i++)
        digest_in_pieces(p, size, argv[i]);
    buffer_destroy(&content);
    return 0;
}

static int run_utf8(void)
{
    Buffer in;
    buffer_init(&in);
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0)
        buffer_put(&in, chunk, n, 0);
    size_t count = (size_t)(buffer_size(&in) / 4);
    wchar_t *wide = mem_alloc_array(count + 1, sizeof(wchar_t));
    for (size_t i = 0; i < count; i++) {
        int32_t c;
        buffer_get_i32(&in, &c);
        wide[i] = (wchar_t)c;
    }
    wide[count] = 0;
    buffer_destroy(&in);

    /* Three encoders must agree before the bytes go out. */
    char *text = utf8_from_wide(wide);
    Buffer out;
    buffer_init(&out);
    if (!text || !buffer_put_utf8(&out, wide))
        return fail("encoding failed");
    size_t len = strlen(text);
    if (buffer_size(&out) != len || memcmp(buffer_access(&out), text, len) != 0 ||
        utf8_size_of_wide(wide) != len)
        return fail("encoders disagree");
    wchar_t *back = utf8_to_wide(text);
    if (!back || wcscmp(back, wide) != 0 || utf8_count_chars(text) != (long)count)
        return fail("decoding does not give the code points back");
    fwrite(text, 1, len, stdout);
    mem_free(back);
    mem_free(text);
    mem_free(wide);
    buffer_destroy(&out);
    return 0;
}

static int run_random(int argc, char **argv)
{
    if (argc < 4)
        return fail("random SEED COUNT");
    int64_t seed = strtoll(argv[2], NULL, 0);
    int count = atoi(argv[3]);
    Random *r = random_new(NULL);
    if (!r)
        return fail("no generator");
    static const char *const kinds[] = {"next32", "next64", "int10", "int16", "int1073741825", "long1000",
                                        "long1099511627783", "long4611686018427400000", "bool", "float",
                                        "double", "gaussian"};
    for (size_t k = 0; k < sizeof(kinds) / sizeof(kinds[0]); k++) {
        random_set_seed(r, seed);
        printf("%s\n", kinds[k]);
        for (int i = 0; i < count; i++) {
            switch (k) {
            case 0: printf("%d\n", random_next32(r)); break;
            case 1: printf("%lld\n", (long long)random_next64(r)); break;
            case 2: printf("%d\n", random_next_int(r, 10)); break;
            case 3: printf("%d\n", random_next_int(r, 16)); break;
            case 4: printf("%d\n", random_next_int(r, 1073741825)); break;
            case 5: printf("%lld\n", (long long)random_next_long(r, 1000)); break;
            case 6: printf("%lld\n", (long long)random_next_long(r, 1099511627783LL)); break;
            case 7: printf("%lld\n", (long long)random_next_long(r, 4611686018427400000LL)); break;
            case 8: printf("%d\n", random_next_bool(r)); break;
            case 9: printf("%a\n", (double)random_next_float(r)); break;
            case 10: printf("%a\n", random_next_double(r)); break;
            default: printf("%a\n", random_next_gaussian(r)); break;
            }
        }
    }
    random_delete(r);
    return 0;
}

static int run_floattext(void)
{
    char line[128];
    StrBuf sb;
    strbuf_init_empty(&sb);
    while (fgets(line, sizeof(line), stdin)) {
        unsigned long long bits = strtoull(line + 2, NULL, 16);
        const char *text;
        if (line[0] == 'f') {
            uint32_t b32 = (uint32_t)bits;
            float x;
            memcpy(&x, &b32, sizeof(x));
            text = strbuf_format_float(&sb, x);
        } else {
            double x;
            memcpy(&x, &bits, sizeof(x));
            text = strbuf_format_double(&sb, x);
        }
        printf("%s\n", text ? text : "null");
    }
    strbuf_destroy(&sb);
    return 0;
}

static int run_timetext(void)
{
    char line[64];
    StrBuf sb;
    strbuf_init_empty(&sb);
    while (fgets(line, sizeof(line), stdin)) {
        int64_t ms = strtoll(line, NULL, 10);
        const char *text = time_text(ms);
        strbuf_clear(&sb);
        bool appended = strbuf_append_time(&sb, ms);
        printf("%s|%s\n", text ? text : "null", appended ? strbuf_text(&sb) : "null");
    }
    strbuf_destroy(&sb);
    return 0;
}

struct noise {
    Event *event;
    int stop;
};

/* Wakes the condition variable without touching the event's state, so the
 * waiter goes round its loop again and again while the clock is moved. */
static void *wake_waiter(void *arg)
{
    struct noise *n = arg;
    while (!__atomic_load_n(&n->stop, __ATOMIC_RELAXED)) {
        pthread_mutex_lock(&n->event->mutex);
        pthread_cond_broadcast(&n->event->cond);
        pthread_mutex_unlock(&n->event->mutex);
        thread_sleep(20);
    }
    return NULL;
}

static int run_eventwait(int argc, char **argv)
{
    if (argc < 3)
        return fail("eventwait MS");
    long ms = atol(argv[2]);
    Event e;
    event_init(&e);
    struct noise n = {&e, 0};
    pthread_t noise;
    if (!thread_create(&noise, wake_waiter, &n))
        return fail("no thread");
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    printf("waiting\n");
    fflush(stdout);
    int result = event_timed_wait(&e, ms);
    clock_gettime(CLOCK_MONOTONIC, &b);
    __atomic_store_n(&n.stop, 1, __ATOMIC_RELAXED);
    thread_join(noise);
    event_destroy(&e);
    long elapsed = (long)((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000);
    printf("result %d elapsed %ld\n", result, elapsed);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return fail("usage: clib_probe md5|utf8|random|floattext|timetext|eventwait ...");
    util_init();
    int rc;
    if (strcmp(argv[1], "md5") == 0)
        rc = run_md5(argc, argv);
    else if (strcmp(argv[1], "utf8") == 0)
        rc = run_utf8();
    else if (strcmp(argv[1], "random") == 0)
        rc = run_random(argc, argv);
    else if (strcmp(argv[1], "floattext") == 0)
        rc = run_floattext();
    else if (strcmp(argv[1], "timetext") == 0)
        rc = run_timetext();
    else if (strcmp(argv[1], "eventwait") == 0)
        rc = run_eventwait(argc, argv);
    else
        rc = fail("unknown command");
    util_deinit();
    return rc;
}
