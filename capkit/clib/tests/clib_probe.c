/* Drives the library for the tests that compare it with outside peers
 * (md5sum, iconv, Python models, libfaketime):
 *   clib_probe md5 FILE PATTERN... digest of FILE fed in pieces of PATTERN's sizes ("55,56"), in turn
 *   clib_probe utf8                UTF-32LE code points on stdin to UTF-8 on stdout
 *   clib_probe random SEED COUNT   COUNT draws of every kind, each kind from SEED
 *   clib_probe floattext           "d HEX64" / "f HEX32" lines to their shortest text
 *   clib_probe timetext            millisecond lines to "time text|appended time text"
 *   clib_probe eventwait MS        a timed wait while another thread wakes the waiter
 *   clib_probe zipwrite OPTIONS [LEVEL]  stdin through a writing zip Stream to stdout
 *   clib_probe zipread OPTIONS     stdin through a reading zip Stream to stdout (status 1 on error)
 *   clib_probe zipchat HOST PORT   answers compressed messages (be32 length, bytes) with
 *                                  the bytes reversed, over one socket, as the grabber client does
 *   clib_probe wkqtimer PERIOD N   "tick MS" (monotonic) for N calls of a work queue's timer
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "clib/clib.h"

/* Returns the exit status, so a command can end with "return fail(...)". The message goes to
   stderr, which keeps stdout to the output that is compared. */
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
        /* With the pattern "55,56" and 200 bytes the pieces are 55, 56, 55 and the last 34. At a
           comma the next number follows; at the end of the pattern reading starts over. */
        size_t take = strtoul(next, &end, 10);
        next = *end == ',' ? end + 1 : pattern;
        /* A size of 0, which strtoul also returns for text without digits, would never advance the
           loop, so it takes all that is left. */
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

/* Loads the file once and prints one digest line per pattern, so the lines should agree however
   the input is split. */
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
    /* The digest needs contiguous bytes, which buffer_access provides. An empty file gets a valid
       pointer to zero bytes instead. */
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
    /* One to three trailing bytes that do not make a whole code point are ignored. */
    size_t count = (size_t)(buffer_size(&in) / 4);
    wchar_t *wide = mem_alloc_array(count + 1, sizeof(wchar_t));
    for (size_t i = 0; i < count; i++) {
        int32_t c;
        buffer_get_i32(&in, &c);
        wide[i] = (wchar_t)c;
    }
    /* The encoders stop at this terminator. A zero code point inside the input would end the text
       early too, and the count check below then makes the run fail. */
    wide[count] = 0;
    buffer_destroy(&in);

    /* Three encoders must agree before the bytes go out. */
    char *text = utf8_from_wide(wide);
    Buffer out;
    buffer_init(&out);
    if (!text || !buffer_put_utf8(&out, wide))
        return fail("encoding failed");
    size_t len = strlen(text);
    /* The three are utf8_from_wide, buffer_put_utf8 and utf8_size_of_wide. The sizes are compared
       first, so memcmp never reads past the buffer's content. */
    if (buffer_size(&out) != len || memcmp(buffer_access(&out), text, len) != 0 ||
        utf8_size_of_wide(wide) != len)
        return fail("encoders disagree");
    wchar_t *back = utf8_to_wide(text);
    /* The round trip catches a mistake that all the encoders share, which their agreement alone
       would miss. */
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
    /* Base 0 accepts decimal as well as 0x seeds. */
    int64_t seed = strtoll(argv[2], NULL, 0);
    int count = atoi(argv[3]);
    Random *r = random_new(NULL);
    if (!r)
        return fail("no generator");
    /* The position of a name is its case number in the switch below, and the last one is handled
       by default. A new kind needs a change in both places. */
    static const char *const kinds[] = {"next32", "next64", "int10", "int16", "int1073741825", "long1000",
                                        "long1099511627783", "long4611686018427400000", "bool", "float",
                                        "double", "gaussian"};
    for (size_t k = 0; k < sizeof(kinds) / sizeof(kinds[0]); k++) {
        /* Seeding again for each kind makes its draws independent of how many numbers the kinds
           before it used up. */
        random_set_seed(r, seed);
        printf("%s\n", kinds[k]);
        for (int i = 0; i < count; i++) {
            switch (k) {
            case 0: printf("%d\n", random_next32(r)); break;
            case 1: printf("%lld\n", (long long)random_next64(r)); break;
            case 2: printf("%d\n", random_next_int(r, 10)); break;
            case 3: printf("%d\n", random_next_int(r, 16)); break;
            /* This bound is 2^30 + 1. The long bounds below include 2^40 + 7 and one just over
               2^62, so bounds past a power of two are covered along with small ones and 16 itself. */
            case 4: printf("%d\n", random_next_int(r, 1073741825)); break;
            case 5: printf("%lld\n", (long long)random_next_long(r, 1000)); break;
            case 6: printf("%lld\n", (long long)random_next_long(r, 1099511627783LL)); break;
            case 7: printf("%lld\n", (long long)random_next_long(r, 4611686018427400000LL)); break;
            case 8: printf("%d\n", random_next_bool(r)); break;
            /* Hexadecimal floating point shows the exact value, so a difference in the last bit is
               visible. Widening a float to double loses nothing. */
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
        /* Skips the letter and the space. Passing bit patterns rather than decimal text lets the
           peer send NaNs, infinities and negative zero exactly. */
        unsigned long long bits = strtoull(line + 2, NULL, 16);
        const char *text;
        if (line[0] == 'f') {
            uint32_t b32 = (uint32_t)bits;
            float x;
            /* Copying the bits reinterprets them without a conversion: "f 3f800000" becomes 1.0f. */
            memcpy(&x, &b32, sizeof(x));
            text = strbuf_format_float(&sb, x);
        } else {
            double x;
            memcpy(&x, &bits, sizeof(x));
            text = strbuf_format_double(&sb, x);
        }
        /* A null result is printed as a word, since passing null to %s is undefined. */
        printf("%s\n", text ? text : "null");
    }
    strbuf_destroy(&sb);
    return 0;
}

/* Formats each time by two routes, time_text and strbuf_append_time, and prints them side by side
   so that the reader can compare them. */
static int run_timetext(void)
{
    char line[64];
    StrBuf sb;
    strbuf_init_empty(&sb);
    while (fgets(line, sizeof(line), stdin)) {
        int64_t ms = strtoll(line, NULL, 10);
        const char *text = time_text(ms);
        /* Appending adds to what is there, so the text of the line before has to go first. */
        strbuf_clear(&sb);
        bool appended = strbuf_append_time(&sb, ms);
        printf("%s|%s\n", text ? text : "null", appended ? strbuf_text(&sb) : "null");
    }
    strbuf_destroy(&sb);
    return 0;
}

/* Shared between run_eventwait, which owns it on its stack, and the waking thread. The thread must
   be joined before that function returns. */
struct noise {
    Event *event;
    int stop;
};

/* Wakes the condition variable without touching the event's state, so the
 * waiter goes round its loop again and again while the clock is moved. */
static void *wake_waiter(void *arg)
{
    struct noise *n = arg;
    /* Relaxed order is enough because the flag guards no other data; it only ends the loop. */
    while (!__atomic_load_n(&n->stop, __ATOMIC_RELAXED)) {
        pthread_mutex_lock(&n->event->mutex);
        pthread_cond_broadcast(&n->event->cond);
        pthread_mutex_unlock(&n->event->mutex);
        thread_sleep(20);
    }
    return NULL;
}

/* Nobody sets the event, so the wait should last its full time however often the other thread
   wakes it. */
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
    /* The monotonic clock is not moved by changes to the wall clock, so the elapsed time stays
       meaningful while that is being set. */
    clock_gettime(CLOCK_MONOTONIC, &a);
    printf("waiting\n");
    /* Output to a pipe is held back until flushed, and the reader must see this line before the
       wait begins. */
    fflush(stdout);
    int result = event_timed_wait(&e, ms);
    clock_gettime(CLOCK_MONOTONIC, &b);
    /* The thread uses the event's mutex and condition variable, so it is stopped and joined before
       the event is destroyed. */
    __atomic_store_n(&n.stop, 1, __ATOMIC_RELAXED);
    thread_join(noise);
    event_destroy(&e);
    /* The nanosecond part may be negative and still add up: from 1.9 s to 3.1 s gives 2000 - 800 =
       1200 ms. */
    long elapsed = (long)((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000);
    printf("result %d elapsed %ld\n", result, elapsed);
    return 0;
}

static int run_zipwrite(int argc, char **argv)
{
    if (argc < 3)
        return fail("zipwrite OPTIONS [LEVEL]");
    Stream *in = stream_open_stdio(stdin, "stdin");
    Stream *out = stream_open_stdio(stdout, "stdout");
    /* ZIP_WRITE is added to the options given, and without a level argument -1 is passed. */
    Stream *zip = stream_open_zip_level(out, atoi(argv[2]) | ZIP_WRITE, argc > 3 ? atoi(argv[3]) : -1);
    int64_t copied = stream_copy_all(in, zip);
    /* Finishing is tried only after a complete copy, so an input error is not followed by a proper
       end of the compressed data. */
    bool ok = copied >= 0 && stream_zip_finish(zip);
    /* Detaching first keeps the deletion from taking the stream below with it; out is still needed
       for the flush that follows. */
    stream_detach(zip);
    stream_delete(zip);
    /* The flush comes first in the expression so that it runs even when an earlier step has
       failed. */
    ok = stream_flush(out) && ok;
    stream_detach(out);
    stream_delete(out);
    stream_detach(in);
    stream_delete(in);
    return ok ? 0 : fail("writing failed");
}

static int run_zipread(int argc, char **argv)
{
    if (argc < 3)
        return fail("zipread OPTIONS");
    Stream *in = stream_open_stdio(stdin, "stdin");
    Stream *zip = stream_open_zip(in, atoi(argv[2]) | ZIP_READ);
    char piece[4096];
    int64_t got;
    /* Both 0 and a negative count end the loop. The difference decides the exit status below, and
       bytes decoded before an error are still written. */
    while ((got = stream_read(zip, piece, sizeof(piece))) > 0)
        fwrite(piece, 1, (size_t)got, stdout);
    fflush(stdout);
    stream_detach(zip);
    stream_delete(zip);
    stream_detach(in);
    stream_delete(in);
    return got == 0 ? 0 : fail("read error");
}

static int run_zipchat(int argc, char **argv)
{
    if (argc < 4)
        return fail("zipchat HOST PORT");
    Stream *connection = stream_open(argv[2], argv[3], &stream_socket_ops);
    if (!connection)
        return fail("cannot connect");
    /* One Stream per direction over the one socket. */
    Stream *out_socket = stream_open_socket(stream_fd(connection));
    stream_clear_flags(connection, STREAM_WRITABLE);
    stream_clear_flags(out_socket, STREAM_READABLE);
    /* Both zips get the same options. What sets them apart is the stream below, which can only be
       read in one case and only written in the other. */
    Stream *reader = stream_open_zip(connection, ZIP_READ | ZIP_WRITE | ZIP_GZIP_HEADER);
    Stream *writer = stream_open_zip(out_socket, ZIP_READ | ZIP_WRITE | ZIP_GZIP_HEADER);
    int rc = 0;
    for (int n = 0;; n++) {
        uint32_t length;
        /* A failed read of the length, such as when the peer has closed, ends the conversation
           with status 0. Failing after the length counts as an error. */
        if (!stream_read_be32(reader, &length))
            break;
        /* At least one byte is requested, so an empty message cannot be mistaken for a failed
           allocation. */
        char *bytes = mem_alloc(length ? length : 1);
        if (!bytes || !stream_read_all(reader, bytes, length)) {
            mem_free(bytes);
            rc = fail("message cut short");
            break;
        }
        /* Swaps from both ends towards the middle: for 5 bytes it swaps 0 with 4 and 1 with 3, and
           byte 2 stays. Lengths 0 and 1 need no swap. */
        for (uint32_t i = 0; i < length / 2; i++) {
            char c = bytes[i];
            bytes[i] = bytes[length - 1 - i];
            bytes[length - 1 - i] = c;
        }
        /* Without the flush the compressed reply could stay in the writer while each side waits
           for the other. */
        bool sent = stream_write_be32(writer, length) && stream_write_all(writer, bytes, length) &&
                    stream_flush(writer);
        mem_free(bytes);
        if (!sent) {
            rc = fail("reply failed");
            break;
        }
        printf("message %d of %u bytes\n", n, length);
        fflush(stdout);
    }
    /* The writing side lets go of the shared descriptor by detaching, so it is closed just once,
       through the reader. */
    stream_detach(writer);
    stream_delete(writer);
    stream_detach(out_socket);
    stream_delete(out_socket);
    stream_delete(reader); /* closes the connection */
    return rc;
}

/* The timer callback counts left down, and run_wkqtimer waits on done. */
struct ticks {
    int left;
    Event done;
};

static void print_tick(WorkQueue *queue, void *arg)
{
    (void)queue;
    struct ticks *t = arg;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("tick %lld\n", (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000);
    fflush(stdout);
    /* Testing for exactly 0 sets the event once, even if more ticks arrive before the timer is
       removed. */
    if (--t->left == 0)
        event_set(&t->done);
}

static int run_wkqtimer(int argc, char **argv)
{
    if (argc < 4)
        return fail("wkqtimer PERIOD COUNT");
    struct ticks t = {.left = atoi(argv[3])};
    event_init(&t.done);
    WorkQueue *q = wkq_create_single();
    if (!q || !wkq_set_timer(q, atol(argv[2]), print_tick, &t))
        return fail("no work queue");
    /* The limit of 60 seconds turns a timer that stops early into a failure instead of a hang. */
    int r = event_timed_wait(&t.done, 60000);
    /* The callback holds a pointer to t on this stack, so the timer and the queue go before the
       event is destroyed. */
    wkq_set_timer(q, 0, NULL, NULL);
    wkq_delete(q);
    event_destroy(&t.done);
    return r == EVENT_SIGNALLED ? 0 : fail("the timer stopped");
}

/* Checks that a command was given before reading argv[1]; each command checks its own arguments.
   Commands return their status rather than exit, so util_deinit runs after failures too. */
int main(int argc, char **argv)
{
    if (argc < 2)
        return fail("usage: clib_probe md5|utf8|random|floattext|timetext|eventwait|zip*|wkqtimer ...");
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
    else if (strcmp(argv[1], "zipwrite") == 0)
        rc = run_zipwrite(argc, argv);
    else if (strcmp(argv[1], "zipread") == 0)
        rc = run_zipread(argc, argv);
    else if (strcmp(argv[1], "zipchat") == 0)
        rc = run_zipchat(argc, argv);
    else if (strcmp(argv[1], "wkqtimer") == 0)
        rc = run_wkqtimer(argc, argv);
    else
        rc = fail("unknown command");
    util_deinit();
    return rc;
}
