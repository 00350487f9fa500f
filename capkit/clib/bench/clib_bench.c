/* Throughput of the zip and socket Streams beside what a user would pick
 * instead, on the same data in the same run:
 *   - the zip Stream (deflate into memory, inflate back) beside Python's
 *     zlib.compress / zlib.decompress at the same level and gzip -1;
 *   - the socket Stream over loopback TCP beside a plain send/recv loop
 *     with the same block size.
 * Usage: clib_bench [MEGABYTES]   (default 64) */
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "clib/clib.h"

#define BLOCK 65536

/* The monotonic clock isn't moved when the system time is set, so differences between two calls
   are real elapsed seconds. */
static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* MB means 1,000,000 bytes: 64,000,000 bytes in 0.5 s give 128. The -1 that bench_socket returns
   on failure comes out as 0. */
static double mbps(uint64_t bytes, double seconds)
{
    return seconds > 0 ? (double)bytes / 1e6 / seconds : 0;
}

/* Text-like data that compresses about 3:1, as protocol traffic and logs do. */
static uint8_t *make_data(uint64_t size)
{
    static const char *const words[] = {"frame ", "grabber ", "1920x1080 ", "signal ", "60Hz ", "\n", "mode "};
    uint8_t *data = mem_alloc(size);
    Random *r = random_new(NULL);
    /* A fixed seed gives the same data on each run, so results can be compared. */
    random_set_seed(r, 42);
    /* About one pick in four is a single random byte, the rest are whole words. The last word is
       cut where the block ends. */
    for (uint64_t i = 0; i < size;) {
        if (random_next_int(r, 4) == 0) {
            data[i++] = (uint8_t)random_next_int(r, 256);
            continue;
        }
        /* The bound must match the number of entries in words. */
        const char *w = words[random_next_int(r, 7)];
        for (size_t j = 0; w[j] && i < size; j++)
            data[i++] = (uint8_t)w[j];
    }
    random_delete(r);
    return data;
}

/* data and file must hold the same bytes: the Stream compresses the first, Python the second. */
static void bench_zip(const uint8_t *data, uint64_t size, int level, const char *file)
{
    Stream *out = stream_open_memout(-1);
    Stream *zip = stream_open_zip_level(out, ZIP_WRITE | ZIP_GZIP_HEADER, level);
    double t0 = now_s();
    for (uint64_t off = 0; off < size; off += BLOCK) {
        /* The last block is shorter: 64,000,000 bytes make 976 full blocks and one of 36,864. */
        uint64_t n = size - off < BLOCK ? size - off : BLOCK;
        stream_write_all(zip, data + off, (int64_t)n);
    }
    /* Finishing belongs inside the timed part, since the compressor may still hold output, and
       packed is only complete after it. */
    stream_zip_finish(zip);
    double deflate_s = now_s() - t0;
    /* Detached first so that out outlives the zip Stream; its bytes are the input of the inflate
       run. */
    stream_detach(zip);
    stream_delete(zip);
    uint64_t packed = memstream_size(out);

    /* Reads straight from the memory of out, which is why out is deleted only after this zip
       Stream. */
    Stream *in = stream_open_memin(memstream_data(out), packed);
    zip = stream_open_zip(in, ZIP_READ | ZIP_GZIP_HEADER);
    uint8_t *back = mem_alloc(BLOCK);
    uint64_t total = 0;
    int64_t got;
    t0 = now_s();
    while ((got = stream_read(zip, back, BLOCK)) > 0)
        total += (uint64_t)got;
    double inflate_s = now_s() - t0;
    stream_delete(zip);
    stream_delete(out);
    mem_free(back);
    printf("  zip Stream,  level %2d: deflate %7.1f MB/s, inflate %7.1f MB/s, ratio %.2f%s\n", level,
           mbps(size, deflate_s), mbps(size, inflate_s), (double)size / (double)packed,
           total == size ? "" : "  (ROUND TRIP FAILED)");
    /* The child writes to the same standard output directly. Without the flush its line could
       appear before this one when output goes to a file or pipe. */
    fflush(stdout);

    char command[1024];
    /* snprintf fills in only the final %s and %d, which become argv[1] and argv[2] of the script;
       each %% leaves a single % for Python's own formatting. The timers sit inside the script, so
       interpreter start and file reading aren't counted. */
    snprintf(command, sizeof(command),
             "python3 -c 'import sys, time, zlib\n"
             "data = open(sys.argv[1], \"rb\").read(); level = int(sys.argv[2])\n"
             "t = time.perf_counter(); packed = zlib.compress(data, level); d = time.perf_counter() - t\n"
             "t = time.perf_counter(); back = zlib.decompress(packed); i = time.perf_counter() - t\n"
             "assert back == data\n"
             "print(\"  Python zlib, level %%2d: deflate %%7.1f MB/s, inflate %%7.1f MB/s, ratio %%.2f\" %% "
             "(level, len(data) / 1e6 / d, len(data) / 1e6 / i, len(data) / len(packed)))' %s %d",
             file, level);
    if (system(command) != 0)
        printf("  (python3 failed)\n");
    fflush(stdout);
}

/* Unlike the Python figures, this time includes starting the process and reading the file. */
static void bench_gzip(uint64_t size, const char *file)
{
    char command[512];
    snprintf(command, sizeof(command), "gzip -1 -c %s > /dev/null", file);
    double t0 = now_s();
    int rc = system(command);
    double s = now_s() - t0;
    if (rc == 0)
        printf("  gzip -1 (whole program):   deflate %7.1f MB/s\n", mbps(size, s));
    else
        printf("  (gzip failed)\n");
}

/* Shared between bench_socket and its receiving thread. The thread updates got, and bench_socket
   reads it only after the join. */
struct receiver {
    int fd;
    bool use_stream;
    uint64_t expected, got;
};

static void *receive_all(void *arg)
{
    struct receiver *r = arg;
    uint8_t *block = mem_alloc(BLOCK);
    if (r->use_stream) {
        Stream *s = stream_open_socket(r->fd);
        /* The socket Stream waits for all it is asked for: never more than is left. */
        int64_t n;
        while (r->got < r->expected) {
            uint64_t left = r->expected - r->got;
            if ((n = stream_read(s, block, left < BLOCK ? (int64_t)left : BLOCK)) <= 0)
                break;
            r->got += (uint64_t)n;
        }
        /* Detached so that deleting the Stream leaves the descriptor open; bench_socket closes it. */
        stream_detach(s);
        stream_delete(s);
    } else {
        ssize_t n;
        /* recv returns whatever has arrived, so asking for a full block is fine even when less is
           left. */
        while (r->got < r->expected && (n = recv(r->fd, block, BLOCK, 0)) > 0)
            r->got += (uint64_t)n;
    }
    mem_free(block);
    return NULL;
}

/* Seconds to move size bytes over a fresh loopback connection. */
static double bench_socket(const uint8_t *data, uint64_t size, bool use_stream)
{
    int listener;
    /* Port 0 lets the system pick a free one, which getsockname reports below. */
    if (!socket_create_bound(SOCKET_STREAM, INADDR_LOOPBACK, 0, &listener) || listen(listener, 1) != 0)
        return -1;
    struct sockaddr_in address;
    socklen_t length = sizeof(address);
    getsockname(listener, (struct sockaddr *)&address, &length);
    Stream *sender = stream_open_tcp(INADDR_LOOPBACK, ntohs(address.sin_port));
    /* Connecting before accepting works on one thread because the kernel completes the connection
       in the listen queue. */
    struct receiver r = {.fd = accept(listener, NULL, NULL), .use_stream = use_stream, .expected = size};
    close(listener);
    if (!sender || r.fd < 0)
        return -1;
    pthread_t thread;
    double t0 = now_s();
    thread_create(&thread, receive_all, &r);
    /* The plain variant sends on the descriptor of the same kind of connection, so only the
       sending code differs. */
    int fd = stream_fd(sender);
    for (uint64_t off = 0; off < size; off += BLOCK) {
        size_t n = size - off < BLOCK ? (size_t)(size - off) : BLOCK;
        if (use_stream) {
            stream_write_all(sender, data + off, (int64_t)n);
        } else {
            for (size_t sent = 0; sent < n;) {
                /* send may take only part of the block, hence the inner loop. MSG_NOSIGNAL turns a
                   closed peer into an error return instead of a SIGPIPE that would end the
                   program. */
                ssize_t k = send(fd, data + off + sent, n - sent, MSG_NOSIGNAL);
                if (k <= 0)
                    break;
                sent += (size_t)k;
            }
        }
    }
    /* The clock stops after the join, so the time runs until the receiver has the last byte, not
       just until the data sits in socket buffers. */
    thread_join(thread);
    double s = now_s() - t0;
    stream_delete(sender);
    close(r.fd);
    /* A short transfer is reported as -1, not as a speed. */
    return r.got == size ? s : -1;
}

int main(int argc, char **argv)
{
    uint64_t megabytes = argc > 1 ? strtoull(argv[1], NULL, 10) : 64;
    uint64_t size = megabytes * 1000000;
    /* Comes before the first use of the library; util_deinit follows the last mem_free. */
    util_init();
    trace_set_mask(TRACE_ERROR);
    uint8_t *data = make_data(size);
    char file[] = "/tmp/clib-bench-XXXXXX";
    int fd = mkstemp(file);
    /* The external programs read their input from this file, so a short write ends the run. */
    if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
        fprintf(stderr, "cannot write %s\n", file);
        return 1;
    }
    close(fd);

    printf("compression of %llu MB (fixed gzip header + zlib stream):\n", (unsigned long long)megabytes);
    bench_zip(data, size, 1, file);
    bench_zip(data, size, 6, file);
    bench_gzip(size, file);
    /* Python and gzip are done with the file here; the socket runs use only the block in memory. */
    unlink(file);

    printf("loopback TCP, %llu MB in %d-byte blocks:\n", (unsigned long long)megabytes, BLOCK);
    for (int round = 0; round < 2; round++) {
        double stream_s = bench_socket(data, size, true);
        double plain_s = bench_socket(data, size, false);
        printf("  socket Stream %7.1f MB/s   plain send/recv %7.1f MB/s\n", mbps(size, stream_s),
               mbps(size, plain_s));
    }
    mem_free(data);
    util_deinit();
    return 0;
}
