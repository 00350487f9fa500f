/* netgrabber_peer: the grabber's side of the network grabber protocol, for
 * the tests. It listens on its TCP port (or connects to an SDK that waits
 * for it), answers discovery, sends the hello and the challenge, checks the
 * login against its configured user and password, answers every request
 * from its configured mode and properties and streams frames: raw ones, or
 * compressed by the test encoder (frame_pattern's pictures, cut to the
 * region asked for). Commands on standard input make it notify, drop,
 * stall, send garbage, cut messages short, restart or send requests of its
 * own; switches make it a hostile grabber too (replies cut short or
 * dripped, keep-alives ignored, discovery answered for any name); every event is
 * one line on standard output. With --record it writes a compressed stream
 * to a file instead and ends. A test tool, not a product feature. */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "capkit_backend.h"
#include "clib/md5.h"
#include "clib/mem.h"
#include "clib/socket.h"
#include "clib/util.h"
#include "clib/zipstream.h"
#include "frame_pattern.h"
#include "ksl_encoder.h"
#include "kslcom.h"
#include "ksn_protocol.h"
#include "ksn_wire.h"

/* Bound of the property store: ids 0 to 44 can be kept. An id is compared with it before it
   indexes the arrays, so a codec for a higher id exists without a slot here. */
#define MAX_PROPERTIES 45
/* Shared by the stored table, the --mode-entries switch and the local array that SET_MODE_TABLE
   decodes into. A longer table is refused, not cut. */
#define MAX_MODE_ENTRIES 64

/* Filled by parse_options before a thread exists and read without a lock from then on. The one
   later write is the system-chosen port in listen_tcp, made on the main thread, which is also
   where the port is read. */
typedef struct Config {
    uint16_t port;
    /* Null means listen on port; otherwise the host to dial, a copy cut from the --connect
       argument. */
    char *connect_host;
    uint16_t connect_port;
    bool compressed;
    uint32_t flags;
    uint16_t hello_values[3];
    /* One byte longer than the wire field, so a serial of full length still ends in a NUL. The
       serial reply and the discovery name copy it without that NUL. */
    char serial[KSN_SERIAL_SIZE + 1];
    uint32_t product_id;
    uint32_t product_type;
    CapkitMode mode;
    uint8_t state;
    /* Null accepts any user name. The digest must match all the same, as the name is hashed into
       it. */
    const char *user;
    uint8_t password_digest[16];
    bool have_password;
    bool refuse_login;
    bool silent_hello;
    bool silent_auth;
    int fps;
    bool discovery;
    int discovery_size;
    int discovery_marker;
    /* Added to the cookie a discovery answer echoes: 0 echoes it faithfully, any other value gives
       an answer that does not belong to its request. */
    uint32_t discovery_cookie_delta;
    const char *discovery_decoy;
    int restart_delay_ms;
    bool ignore_region;
    /* Compared with the masked format code of a grab; 0 refuses none by format. */
    uint32_t refused_grab;
    uint32_t cut_reply;  /* a request type whose reply stops after 10 bytes */
    uint32_t drip_reply; /* a request type whose reply leaves a byte every 2 s */
    bool silent_keep_alive;
    bool discovery_any;
    const char *discovery_name;
    const char *record_path;
    uint32_t record_frames;
    uint32_t record_format;
} Config;

/* The defaults that switches overwrite. The port is missing here because it depends on
   --compressed and is settled once all switches are read. */
static Config config = {
    .flags = KSN_HELLO_NO_AUTH,
    .hello_values = {1, 2, 3},
    .serial = "PEER0001",
    .product_id = 3,
    .product_type = 3,
    .mode = {640, 480, 60000},
    .state = KSN_STREAM_STATE_SIGNAL,
    .fps = 25,
    .discovery = true,
    .discovery_size = KSN_DISCOVERY_ANSWER_SIZE,
    .discovery_marker = KSN_DISCOVERY_MARKER_ANSWER,
    .restart_delay_ms = 200,
    .record_frames = 10,
    .record_format = KSLCOM_COMPRESSED_YUY2,
};

/* What the SDK may change: one grabber's state, shared by its connections. */
typedef struct Device {
    /* Guards the fields below once connections exist, since each connection's reader and the
       command loop reach them. Start-up options write them without it, before the first thread. It
       is let go before a reply is sent, so a slow socket on one connection does not hold up the
       others. */
    pthread_mutex_t lock;
    /* Tells a property never set from one whose value happens to be zero: the first is reported
       missing, the second is sent. */
    bool have[MAX_PROPERTIES];
    CapkitProperty properties[MAX_PROPERTIES];
    CapkitGrabParams params;
    CapkitGrabParamsEx params_ex;
    CapkitModeEntry entries[MAX_MODE_ENTRIES];
    int entry_count;
    /* Null until a SET_TEXT request arrives; owned here and released with mem_free when the next
       text replaces it. */
    char *text;
    KsnAudioFormat audio;
    double max_rate;
    /* While set, requests are still read and printed but none is answered. */
    bool stalled;
} Device;

static Device device = {.lock = PTHREAD_MUTEX_INITIALIZER,
                        .audio = {KSN_AUDIO_KIND_PCM, 8, 2, 1, 16, 48000}};

/* One SDK connection. Its reader thread handles incoming messages, a streamer thread is added when
   the first stream starts, and the main thread reaches in for commands. The reader joins the
   streamer, and free_connection joins the reader before it releases the memory, so neither thread
   outlives the structure. */
typedef struct Connection {
    struct Connection *next;
    int number;
    int fd;
    /* The plain socket streams. in and out are the same pointers, or compressed streams opened on
       top of these; free_connection compares the two to see whether there is a second layer to
       delete. */
    Stream *in_socket;
    Stream *out_socket;
    Stream *in;
    Stream *out;
    /* Held for a whole message and its flush, because replies from the reader, frames from the
       streamer and commands from the main thread share one output stream. */
    pthread_mutex_t write_lock;
    /* Id of the latest request sent from this side, changed under write_lock. It is raised before
       use, so ids start at 1 and 0 can stand for "not sent". */
    uint32_t last_id;
    uint32_t hello_id;
    uint32_t challenge_id;
    /* The bytes last sent as a challenge. check_login hashes them again, so they must stay
       unchanged until the answer has come. */
    uint8_t challenge[16];
    bool authorised;
    pthread_t reader;
    /* Set under connections_lock as the reader's last act; from then on commands pass the
       connection over and reap may free it. */
    bool finished;
    /* Streaming. */
    pthread_mutex_t stream_lock;
    /* Signalled when a stream starts, stops or is replaced, or when the connection ends. It goes
       with stream_lock, which guards the streaming fields, the region, the frame counter and the
       encoder. */
    pthread_cond_t stream_wake;
    bool streaming;
    bool stream_thread_running;
    bool stream_quit;
    uint32_t stream_format;
    /* Last region asked for. All zeros, as calloc leaves it, means the whole picture to
       compressed_frame. */
    CapkitRect region;
    pthread_t streamer;
    uint32_t frame_counter;
    KslEncoder *encoder; /* of the compressed stream running, or null */
    bool muted; /* sent something no message can follow: silent from then on */
} Connection;

/* Guards the list, the numbering and the finished flags. Where locks nest, this one comes first,
   then a connection's stream_lock, then its write_lock; taking them in another order could
   deadlock a command against a streamer. */
static pthread_mutex_t connections_lock = PTHREAD_MUTEX_INITIALIZER;
static Connection *connections;
static int connection_numbers;
static pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

static void emit(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Several threads report events, so each line is written whole under a lock. The flush matters
   when standard output is a pipe: stdio would otherwise keep the lines in its buffer and a waiting
   test would not see them. */
static void emit(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    pthread_mutex_lock(&output_lock);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    fflush(stdout);
    pthread_mutex_unlock(&output_lock);
    va_end(args);
}

static void fail(const char *format, ...) __attribute__((format(printf, 1, 2), noreturn));
/* For errors the tool cannot go on from. It ends the whole process with status 2, so callers need
   no error path and need not undo what they have opened. */
static void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("netgrabber_peer: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(2);
}

/* ---- Writing ----------------------------------------------------------- */

static bool send_reply(Connection *c, uint32_t id, uint8_t status, Buffer *payload)
{
    /* An empty or null payload is passed on as a null pointer with length 0, for replies that
       carry only a status. */
    const void *bytes = payload && buffer_size(payload) ? buffer_access(payload) : NULL;
    size_t n = payload ? buffer_size(payload) : 0;
    pthread_mutex_lock(&c->write_lock);
    /* On a muted connection nothing is written and the call still counts as a success, so the
       reader keeps running and the connection stays open but silent. */
    bool ok = c->muted || (ksn_write_reply(c->out, id, status, bytes, n) && stream_flush(c->out));
    pthread_mutex_unlock(&c->write_lock);
    return ok;
}

/* Sends a request of the grabber's own and returns its id, or 0 when the write failed. The caller
   keeps the id to recognise the reply in on_reply. The id is drawn under the write lock, so ids go
   out in rising order. */
static uint32_t send_request(Connection *c, uint32_t type, Buffer *payload)
{
    const void *bytes = payload && buffer_size(payload) ? buffer_access(payload) : NULL;
    size_t n = payload ? buffer_size(payload) : 0;
    pthread_mutex_lock(&c->write_lock);
    uint32_t id = ++c->last_id;
    bool ok = c->muted || (ksn_write_request(c->out, id, type, bytes, n) && stream_flush(c->out));
    pthread_mutex_unlock(&c->write_lock);
    return ok ? id : 0;
}

static bool send_notification(Connection *c, uint32_t type, Buffer *payload)
{
    const void *bytes = payload && buffer_size(payload) ? buffer_access(payload) : NULL;
    size_t n = payload ? buffer_size(payload) : 0;
    pthread_mutex_lock(&c->write_lock);
    bool ok = c->muted || (ksn_write_notification(c->out, type, bytes, n) && stream_flush(c->out));
    pthread_mutex_unlock(&c->write_lock);
    return ok;
}

/* Writes bytes that already are a message, or a piece of one. Unlike send_cut it leaves the
   connection able to send more afterwards. */
static bool send_raw(Connection *c, const void *bytes, size_t n)
{
    pthread_mutex_lock(&c->write_lock);
    bool ok = c->muted || (stream_write_all(c->out, bytes, (int64_t)n) && stream_flush(c->out));
    pthread_mutex_unlock(&c->write_lock);
    return ok;
}

/* The start of a message whose rest never comes: nothing follows it. */
static bool send_cut(Connection *c, const void *bytes, size_t n)
{
    pthread_mutex_lock(&c->write_lock);
    bool ok = c->muted || (stream_write_all(c->out, bytes, (int64_t)n) && stream_flush(c->out));
    /* Set inside the same locked section as the write. Otherwise the streamer could slip a frame
       in behind the fragment, and the SDK would take it for the missing rest of the message. */
    c->muted = true;
    pthread_mutex_unlock(&c->write_lock);
    return ok;
}

/* A reply left whole in one go, cut after 10 bytes, or dripped. */
static bool send_reply_as_configured(Connection *c, uint32_t type, uint32_t id, Buffer *payload)
{
    /* A switch not given leaves 0 in the configuration, which is not a request type that reaches
       this function, so the normal reply is the usual path. */
    if (type != config.cut_reply && type != config.drip_reply)
        return send_reply(c, id, KSN_STATUS_OK, payload);
    /* The complete reply is first built in memory, so that its wire bytes can be cut or spaced out
       exactly as they would have been sent. */
    Stream *m = stream_open_memout(-1);
    const void *bytes = payload && buffer_size(payload) ? buffer_access(payload) : NULL;
    bool ok = m && ksn_write_reply(m, id, KSN_STATUS_OK, bytes, payload ? buffer_size(payload) : 0);
    const uint8_t *all = ok ? memstream_data(m) : NULL;
    size_t size = ok ? memstream_size(m) : 0;
    if (ok && type == config.cut_reply) {
        emit("reply cut type=%u", type);
        /* A message starts with 8 bytes, its length and kind words. 18 bytes are therefore that
           head and 10 bytes of the body, while the length word still announces the full reply. */
        ok = send_cut(c, all, size < 18 ? size : 18);
    } else if (ok) {
        emit("reply dripped type=%u", type);
        /* Each byte is flushed by itself, with a pause between bytes but none after the last: a
           reply of 17 bytes takes 16 pauses, 32 seconds. This runs on the reader thread, so later
           requests on the connection wait until the drip is over. */
        for (size_t i = 0; ok && i < size; i++) {
            ok = send_raw(c, all + i, 1);
            struct timespec pause = {2, 0};
            if (ok && i + 1 < size)
                nanosleep(&pause, NULL);
        }
    }
    stream_delete(m);
    return ok;
}

/* ---- Frames ------------------------------------------------------------ */

static bool is_compressed(uint32_t format)
{
    /* Only the code part of the format decides; bits outside the mask are ignored here and in
       image_size. */
    uint32_t code = format & KSLCOM_FORMAT_CODE_MASK;
    return code == KSLCOM_COMPRESSED_RGB24 || code == KSLCOM_COMPRESSED_YUY2 ||
           code == KSLCOM_COMPRESSED_BGR24 || code == KSLCOM_COMPRESSED_2VUY;
}

/* Bytes of a raw frame; 0 for compressed and unknown formats. */
static uint32_t image_size(uint32_t format, const CapkitMode *mode)
{
    uint32_t code = format & KSLCOM_FORMAT_CODE_MASK;
    if (is_compressed(code))
        return 0;
    int bpp = kslcom_format_bpp(code);
    if (bpp <= 0 || mode->width <= 0 || mode->height <= 0)
        return 0;
    /* The table gives bits per pixel, hence the division by 8: 640 x 480 at 16 bits is 614400
       bytes. The product is formed in 64 bits so that a large mode is compared with the limit
       before it is narrowed to 32. */
    uint64_t n = (uint64_t)mode->width * (uint64_t)mode->height * (uint64_t)bpp / 8;
    return n <= KSN_IMAGE_MAX ? (uint32_t)n : 0;
}

/* Byte i of frame k is (k + i) mod 256, so a reader can check every byte. */
static bool put_frame(Buffer *b, uint32_t format, const CapkitRect *region, uint32_t counter,
                      uint32_t size)
{
    /* The region goes into the header only. A raw image is sent at the full size of the mode
       whatever the region says, unlike compressed frames, which are really cut. */
    KsnFrameHeader h = {.format = format, .crop = *region, .mode = config.mode};
    if (!ksn_put_frame_header(b, &h))
        return false;
    /* The image is written straight into the payload buffer, which spares a second copy of a whole
       frame. A size of 0 gives a header alone; answer_grab uses that to put a word between header
       and image. */
    uint8_t *image = buffer_append_space(b, size);
    if (!image && size > 0)
        return false;
    for (uint32_t i = 0; i < size; i++)
        image[i] = (uint8_t)(counter + i);
    return true;
}

/* Key frames every eighth, a mixed one between, deltas otherwise; every
 * other frame without its end packet. */
static int frame_kind(uint32_t counter)
{
    /* Counters 0 to 8 give key, four deltas, mixed, two deltas, key. As set_streaming restarts the
       counter at 0, a new stream opens with a key frame, which its deltas need. */
    return counter % 8 == 0 ? KSL_ENCODE_KEY : counter % 8 == 5 ? KSL_ENCODE_MIXED : KSL_ENCODE_DELTA;
}

/* The compressed frame k of the picture, cut to region (whole when empty or
 * ignored); *cut gets the part carried. */
static uint8_t *compressed_frame(KslEncoder *e, uint32_t counter, const CapkitRect *region, CapkitRect *cut,
                                 size_t *size)
{
    /* The picture is drawn in the encoder's own uncompressed pixel format, and the region is
       adjusted for that format too. */
    uint32_t natural = ksl_encoder_natural_format(e);
    int w = config.mode.width, h = config.mode.height;
    size_t bytes = frame_pattern_size(natural, w, h);
    uint8_t *whole = bytes ? malloc(bytes) : NULL;
    if (!whole)
        return NULL;
    /* The whole picture is drawn even when only a part is sent, so a pixel has the same value in a
       cut frame as in a full one with the same counter. */
    frame_pattern_fill(whole, natural, w, h, counter);
    kslcom_rect r = {0, 0, w, h};
    /* An empty region keeps the whole picture. Any other is normalised against the picture size
       and pixel format, so the rectangle carried can differ from the one asked for; the frame
       header must use *cut, not the request. */
    if (!config.ignore_region && region->width > 0 && region->height > 0) {
        r = (kslcom_rect){region->x, region->y, region->width, region->height};
        kslcom_crop_normalize_rect(&r, w, h, natural);
    }
    /* Bytes per pixel, derived from the picture size: 614400 bytes for 640 x 480 pixels give 2. */
    size_t pixel = bytes / ((size_t)w * (size_t)h);
    uint8_t *part = malloc((size_t)r.width * (size_t)r.height * pixel);
    uint8_t *frame = NULL;
    if (part) {
        /* Packs the region's rows together without the rest of each picture row. For a region at
           160,120 in a 640 pixel wide picture of 2 bytes a pixel, the first row starts at pixel
           120 * 640 + 160 = 76960, byte 153920. */
        for (int y = 0; y < r.height; y++)
            memcpy(part + (size_t)y * (size_t)r.width * pixel,
                   whole + ((size_t)(r.y + y) * (size_t)w + (size_t)r.x) * pixel, (size_t)r.width * pixel);
        frame = ksl_encoder_frame(e, part, r.width, r.height, r.x, r.y, &config.mode, frame_kind(counter),
                                  counter % 2 == 0, counter, size);
    }
    *cut = (CapkitRect){r.x, r.y, r.width, r.height};
    /* Both pictures are only working copies; the caller frees the encoded frame that is returned,
       or gets null when an allocation or the encoder failed. */
    free(part);
    free(whole);
    return frame;
}

/* Under the stream lock from encoding to sending, so no frame of a stream
 * leaves after the request that stops or replaces it has been answered. */
static bool send_frame(Connection *c)
{
    pthread_mutex_lock(&c->stream_lock);
    uint32_t format = c->stream_format;
    /* The number is used up even if the frame cannot be built or sent. Grabs and the raw-frame
       command draw from the same counter, so on one connection their images continue the same
       numbering. */
    uint32_t counter = c->frame_counter++;
    Buffer b;
    ksn_payload_init(&b);
    bool ok;
    size_t size = 0;
    /* The encoder exists only for a compressed stream, so its presence chooses the path.
       set_streaming replaces it under the same lock, hence it cannot vanish while a frame is being
       encoded. */
    if (c->encoder) {
        CapkitRect cut;
        uint8_t *frame = compressed_frame(c->encoder, counter, &c->region, &cut, &size);
        KsnFrameHeader h = {.format = format, .crop = cut, .mode = config.mode};
        ok = frame && ksn_put_frame_header(&b, &h) && ksn_put_bytes(&b, frame, size);
        free(frame);
    } else {
        size = image_size(format, &config.mode);
        ok = put_frame(&b, format, &c->region, counter, (uint32_t)size);
    }
    ok = ok && send_notification(c, KSN_NOTIFY_VIDEO_FRAME, &b);
    pthread_mutex_unlock(&c->stream_lock);
    buffer_destroy(&b);
    /* The size printed is that of the image or the encoded frame, without the header before it. */
    if (ok)
        emit("frame sent %u format=0x%x bytes=%zu", counter, format, size);
    return ok;
}

/* Sends frames at the configured rate for as long as the connection lasts. It sleeps on
   stream_wake while no stream runs and is reused by later streams, so a stop does not end the
   thread; only stream_quit does. */
static void *streamer_main(void *arg)
{
    Connection *c = arg;
    /* At 25 frames a second this is 40,000,000 ns. The division is guarded because the rate may be
       0, in which case the value is not used. */
    long interval_ns = 1000000000L / (config.fps > 0 ? config.fps : 1);
    pthread_mutex_lock(&c->stream_lock);
    while (!c->stream_quit) {
        /* --fps 0: frames only on the frame command. */
        if (!c->streaming || config.fps <= 0) {
            pthread_cond_wait(&c->stream_wake, &c->stream_lock);
            continue;
        }
        struct timespec until;
        /* The wait takes an absolute time on the realtime clock, the default clock of a condition
           variable. Counting from now, after the previous frame has gone, means that encoding and
           sending time add to the interval. */
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += interval_ns;
        /* One carry is enough: the interval is at most a full second and the clock's nanoseconds
           are below one, so the sum stays under two seconds. */
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        /* Only a full interval without a signal leads to a frame. Any wake-up goes back to the
           top, where the flags are looked at afresh and a new interval begins. */
        if (pthread_cond_timedwait(&c->stream_wake, &c->stream_lock, &until) != ETIMEDOUT)
            continue;
        if (!c->streaming || c->stream_quit)
            continue;
        /* send_frame takes the stream lock itself and the mutex is not recursive, so it has to be
           let go around the call. */
        pthread_mutex_unlock(&c->stream_lock);
        bool ok = send_frame(c);
        pthread_mutex_lock(&c->stream_lock);
        /* After a failed send the thread goes back to waiting instead of trying each interval. It
           stays alive until the reader asks it to quit. */
        if (!ok)
            c->streaming = false;
    }
    pthread_mutex_unlock(&c->stream_lock);
    return NULL;
}

/* Called from the reader thread only, so the streamer is never started twice. Turning a stream off
   leaves the format and encoder in place, and the frame command can still send a picture of the
   last stream. */
static void set_streaming(Connection *c, bool on, uint32_t format)
{
    pthread_mutex_lock(&c->stream_lock);
    c->streaming = on;
    if (on) {
        /* A new stream starts from a key frame and the picture's first frame. */
        c->frame_counter = 0;
        /* The old encoder goes whatever the new format is, as the new stream must not depend on
           earlier frames. A raw format leaves null here, which sends send_frame down the raw path. */
        ksl_encoder_destroy(c->encoder);
        c->encoder = is_compressed(format) ? ksl_encoder_create(format, 1, false) : NULL;
        c->stream_format = format;
    }
    /* The thread is started by the first stream and kept. If it cannot be created the flag stays
       false, so the reader does not join it and the next start tries again. */
    if (on && !c->stream_thread_running)
        c->stream_thread_running = pthread_create(&c->streamer, NULL, streamer_main, c) == 0;
    pthread_cond_broadcast(&c->stream_wake);
    pthread_mutex_unlock(&c->stream_lock);
}

/* ---- Answers ----------------------------------------------------------- */

static void put_mode_state(Buffer *b)
{
    /* The mode followed by one state byte, the form shared by the mode queries and the
       START_STREAM reply, which puts a result byte before it. */
    ksn_put_video_mode(b, &config.mode);
    ksn_put_u8(b, config.state);
}

/* Answers a property read from the device's store. A missing property is not a failed request: the
   status stays OK and the payload is the single byte 1. Otherwise the payload is 0, the type byte
   and the value. The function returns 0 only when the id cannot be read or the reply cannot be
   sent. */
static int answer_property(Connection *c, uint32_t id, uint32_t type, uint32_t length, Stream *payload,
                           Buffer *b)
{
    uint32_t pid;
    if (length < 4 || !stream_read_be32(payload, &pid))
        return 0;
    const CapkitPropertyCodec *codec = capkit_property_codec(pid);
    pthread_mutex_lock(&device.lock);
    CapkitProperty p;
    bool found = false;
    if (codec && type == KSN_REQ_GET_PROPERTY_ARG && pid == CAPKIT_PROPERTY_MODE_TABLE_ENTRY) {
        /* The argument is the table index of the entry wanted. */
        CapkitPropertyValue arg;
        memset(&arg, 0, sizeof(arg));
        int code = stream_getc(payload);
        /* The argument comes with its own type byte, which must match the codec's. Four bytes of
           id and one of type are already read, so length - 5 remain for the value. The index is
           checked against the entries in use, not the array's capacity. */
        if (code == codec->type && codec->read(payload, &arg, length - 5) &&
            arg.mode_slot.index < (uint32_t)device.entry_count) {
            p.id = pid;
            p.value.mode_slot.index = arg.mode_slot.index;
            p.value.mode_slot.entry = device.entries[arg.mode_slot.index];
            found = true;
        }
    } else if (codec && pid < MAX_PROPERTIES && device.have[pid]) {
        /* Copied under the lock and encoded after it, so that a SET_PROPERTY from another
           connection cannot change the value halfway. */
        p = device.properties[pid];
        found = true;
    }
    pthread_mutex_unlock(&device.lock);
    emit("property get %u %s", pid, found ? "found" : "missing");
    Stream *s = NULL;
    /* Room for the result byte, the type byte and the largest value. */
    uint8_t area[1 + 1 + CAPKIT_PROPERTY_VALUE_SIZE];
    /* The reply is assembled aside, so a codec that fails to write leaves nothing half-done in the
       payload and the answer turns into the one-byte refusal. */
    if (found && (s = stream_open_memout_fixed(area, sizeof(area))) && stream_write_byte(s, 0) &&
        stream_write_byte(s, codec->type) && codec->write(s, &p.value) >= 0)
        ksn_put_bytes(b, area, memstream_size(s));
    else
        ksn_put_u8(b, 1);
    stream_delete(s);
    return send_reply(c, id, KSN_STATUS_OK, b);
}

static int answer_set_property(Connection *c, uint32_t id, uint32_t length, Stream *payload, Buffer *b)
{
    uint32_t pid;
    int code;
    /* Five bytes are the least that make sense: the id and the type byte. The value itself may be
       empty as far as this test goes; its codec decides. */
    if (length < 5 || !stream_read_be32(payload, &pid) || (code = stream_getc(payload)) < 0)
        return 0;
    const CapkitPropertyCodec *codec = capkit_property_codec(pid);
    CapkitProperty p = {.id = pid};
    /* The value is decoded into a local copy before the lock is taken. A wrong type, an unknown id
       or a value that does not decode leaves the stored property as it was. */
    bool ok = codec && code == codec->type && pid < MAX_PROPERTIES &&
              codec->read(payload, &p.value, length - 5);
    if (ok) {
        pthread_mutex_lock(&device.lock);
        device.properties[pid] = p;
        device.have[pid] = true;
        pthread_mutex_unlock(&device.lock);
    }
    emit("property set %u %s", pid, ok ? "stored" : "refused");
    /* The result travels in the payload, 0 for stored and 1 for refused, under an OK status. */
    ksn_put_u8(b, ok ? 0 : 1);
    return send_reply(c, id, KSN_STATUS_OK, b);
}

static int answer_grab(Connection *c, uint32_t id, uint32_t length, Stream *payload, Buffer *b)
{
    uint32_t format;
    CapkitRect rect;
    /* 20 bytes are the format word and a rectangle of four 32-bit numbers. */
    if (length < 20 || !stream_read_be32(payload, &format) || !ksn_read_rect(payload, &rect))
        return 0;
    uint32_t size = image_size(format, &config.mode);
    bool refused = config.refused_grab && (format & KSLCOM_FORMAT_CODE_MASK) == config.refused_grab;
    emit("grab format=0x%x bytes=%u%s", format, size, refused ? " refused" : "");
    /* Compressed and unknown formats have an image size of 0, so single grabs are refused for them
       here with status 1, as is the format named by --refuse-grab. */
    if (size == 0 || refused)
        return send_reply(c, id, 1, NULL);
    pthread_mutex_lock(&c->stream_lock);
    /* Only the counter needs the stream lock. The reply is built and sent without it, so a running
       stream is not held up by a grab. */
    uint32_t counter = c->frame_counter++;
    pthread_mutex_unlock(&c->stream_lock);
    /* Unlike a streamed frame, a grab reply has a 32-bit word between the frame header and the
       image, so the header is written with an image of size 0 and the image is appended by hand. */
    bool ok = put_frame(b, format, &rect, counter, 0) && ksn_put_u32(b, 0);
    uint8_t *image = ok ? buffer_append_space(b, size) : NULL;
    if (!image)
        return 0;
    for (uint32_t i = 0; i < size; i++)
        image[i] = (uint8_t)(counter + i);
    return send_reply(c, id, KSN_STATUS_OK, b);
}

/* Answers a login request in one of three ways: no login needed, silence, or a reply that
   announces a challenge followed by the challenge as a request of the grabber's own. The login
   itself is judged later, in check_login. */
static int answer_auth_begin(Connection *c, uint32_t id, Buffer *b)
{
    if (config.flags & KSN_HELLO_NO_AUTH) {
        ksn_put_u8(b, KSN_AUTH_NO_AUTH_NEEDED);
        return send_reply(c, id, KSN_STATUS_OK, b);
    }
    if (config.silent_auth) {
        emit("auth silent");
        return 1;
    }
    ksn_put_u8(b, KSN_AUTH_CHALLENGE_FOLLOWS);
    /* The announcement must leave before the challenge. Both go out from this thread, so their
       order on the wire is the order here. */
    if (!send_reply(c, id, KSN_STATUS_OK, b))
        return 0;
    if (getrandom(c->challenge, sizeof(c->challenge), 0) != (ssize_t)sizeof(c->challenge))
        return 0;
    Buffer ch;
    ksn_payload_init(&ch);
    ksn_put_u8(&ch, 0);
    ksn_put_bytes(&ch, c->challenge, sizeof(c->challenge));
    /* The payload is a zero byte and the 16 random bytes. The id is stored before the reader goes
       back for the next message, since this is the reader's own thread, so on_reply knows the
       answer when it comes. */
    c->challenge_id = send_request(c, KSN_REQ_CHALLENGE, &ch);
    buffer_destroy(&ch);
    emit("challenge sent");
    return c->challenge_id != 0;
}

/* The answer to our challenge: user name, NUL, MD5(challenge, P, user). */
static void check_login(Connection *c, uint8_t status, uint32_t length, Stream *payload)
{
    if (status != KSN_STATUS_OK) {
        emit("challenge refused status=%u", status);
        return;
    }
    char user[256];
    size_t n = 0;
    int ch;
    uint32_t left = length;
    /* Stops at the NUL after the name, at the end of the payload or when the buffer is full. The
       NUL is consumed but not taken off left, which the next check relies on. */
    while (left > 0 && (ch = stream_getc(payload)) > 0 && n + 1 < sizeof(user)) {
        user[n++] = (char)ch;
        left--;
    }
    user[n] = '\0';
    uint8_t answer[16];
    /* left still counts the NUL, so more than 16 means the NUL and a full digest are there. For
       "bob" the payload is 3 + 1 + 16 = 20 bytes; after three letters left is 17 and the digest
       can be read. */
    bool complete = left > 16 && stream_read_all(payload, answer, 16);
    uint8_t expected[16];
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, c->challenge, sizeof(c->challenge));
    /* The stored value is already the MD5 of the password, so the password itself is not needed.
       The order challenge, digest, name without its NUL is part of the protocol. */
    md5_update(&ctx, config.password_digest, sizeof(config.password_digest));
    md5_update(&ctx, user, n);
    md5_final(&ctx, expected);
    bool user_ok = !config.user || strcmp(user, config.user) == 0;
    /* Completeness is tested first, so the answer is compared only when it was really read.
       Without --password-file no login is granted, whatever the digest. */
    c->authorised = complete && user_ok && config.have_password && !config.refuse_login &&
                    memcmp(answer, expected, sizeof(expected)) == 0;
    emit("login %s user=%s", c->authorised ? "granted" : "rejected", user);
}

/* Answers one request, on the reader's thread. It returns 0 when a payload is too short or a reply
   cannot be sent, and nonzero otherwise, also for requests refused by status or left unanswered on
   purpose. Requests of one connection are answered in turn, but several connections can be in here
   at once, hence the locks around shared state. */
static int answer_request(Connection *c, uint32_t id, uint32_t type, uint32_t length, Stream *payload)
{
    pthread_mutex_lock(&device.lock);
    bool stalled = device.stalled;
    pthread_mutex_unlock(&device.lock);
    emit("request type=%u id=%u length=%u%s", type, id, length, stalled ? " stalled" : "");
    if (stalled)
        return 1;
    /* One payload buffer serves all the cases. They leave by break and not by return, so that it
       is destroyed at the end. */
    Buffer b;
    ksn_payload_init(&b);
    int ok = 1;
    uint32_t v;
    switch (type) {
    case KSN_REQ_SET_REGION: {
        CapkitRect r;
        /* A rectangle is four 32-bit numbers, 16 bytes. */
        if (length < 16 || !ksn_read_rect(payload, &r)) {
            ok = 0;
            break;
        }
        /* The streamer reads the region while it builds a frame, so it is replaced whole under the
           stream lock and holds from the next frame on. */
        pthread_mutex_lock(&c->stream_lock);
        c->region = r;
        pthread_mutex_unlock(&c->stream_lock);
        emit("region %d %d %d %d", r.x, r.y, r.width, r.height);
        ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    }
    case KSN_REQ_QUERY_VALUE4:
        /* The answer is the number received plus one, wrapping from 0xFFFFFFFF to 0, so it can
           only be right if the request's payload arrived intact. */
        ok = length >= 4 && stream_read_be32(payload, &v) && ksn_put_u32(&b, v + 1) &&
             send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    case KSN_REQ_QUERY_VALUE5:
        ok = ksn_put_u32(&b, 0x05050505u) && send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    case KSN_REQ_QUERY_VALUE6:
    case KSN_REQ_GET_VIDEO_MODE:
    case KSN_REQ_DETECT_VIDEO_MODE:
        put_mode_state(&b);
        ok = send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    case KSN_REQ_STOP_STREAM:
        set_streaming(c, false, 0);
        emit("stream stopped");
        ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    case KSN_REQ_GET_PARAMS:
        pthread_mutex_lock(&device.lock);
        /* params_ex is not written anywhere here, so this part of the reply is all zeros. */
        ksn_put_params_reply(&b, &device.params, &device.params_ex);
        pthread_mutex_unlock(&device.lock);
        ok = send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    case KSN_REQ_SET_PARAMS: {
        CapkitGrabParams p;
        if (length < KSN_PARAMS_REQUEST_SIZE || !ksn_read_params_request(payload, &p)) {
            ok = send_reply(c, id, 1, NULL);
            break;
        }
        pthread_mutex_lock(&device.lock);
        /* The request carries the C and B fields; the reply's others stay. */
        device.params = p;
        pthread_mutex_unlock(&device.lock);
        ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    }
    case KSN_REQ_GET_SERIAL: {
        /* The wire field has a fixed size: a shorter serial is padded with zeros, one of full
           length has no terminator. */
        uint8_t serial[KSN_SERIAL_SIZE] = {0};
        memcpy(serial, config.serial, strnlen(config.serial, KSN_SERIAL_SIZE));
        ok = ksn_put_bytes(&b, serial, sizeof(serial)) && send_reply_as_configured(c, type, id, &b);
        break;
    }
    case KSN_REQ_GET_PROPERTY:
    case KSN_REQ_GET_PROPERTY_ARG:
        ok = answer_property(c, id, type, length, payload, &b);
        break;
    case KSN_REQ_SET_PROPERTY:
        ok = answer_set_property(c, id, length, payload, &b);
        break;
    case KSN_REQ_START_STREAM: {
        if (length < 4 || !stream_read_be32(payload, &v)) {
            ok = 0;
            break;
        }
        /* Raw formats qualify by having an image size for the current mode, compressed ones by
           their code. A refusal is told by the first payload byte, 1, and leaves a stream that is
           already running alone. */
        bool can = image_size(v, &config.mode) > 0 || is_compressed(v);
        ksn_put_u8(&b, can ? 0 : 1);
        put_mode_state(&b);
        /* The reply goes out before the stream is switched on, so a new stream's first frame
           cannot overtake the answer that announces it. */
        ok = send_reply(c, id, KSN_STATUS_OK, &b);
        if (ok && can)
            set_streaming(c, true, v);
        emit("stream %s format=0x%x", can ? "started" : "refused", v);
        break;
    }
    case KSN_REQ_GRAB_FRAME:
        ok = answer_grab(c, id, length, payload, &b);
        break;
    case KSN_REQ_GET_PRODUCT_ID:
        ok = ksn_put_u32(&b, config.product_id) && send_reply_as_configured(c, type, id, &b);
        break;
    case KSN_REQ_SET_MAX_RATE:
        ok = length >= 4 && stream_read_be32(payload, &v);
        if (ok) {
            emit("max rate 0x%08x", v);
            ok = ksn_put_u32(&b, v) && send_reply(c, id, KSN_STATUS_OK, &b);
        }
        break;
    case KSN_REQ_KEEP_ALIVE:
        /* Silence still counts as handled: ok stays 1, so the connection remains open and it is up
           to the other side to notice. */
        if (config.silent_keep_alive)
            emit("keep-alive ignored");
        else
            ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    case KSN_REQ_BEGIN_AUTH:
        ok = answer_auth_begin(c, id, &b);
        break;
    case KSN_REQ_AUTH_STATE: {
        /* A peer that needs no login always says granted; otherwise only a correct answer to a
           challenge on this same connection counts. */
        bool granted = (config.flags & KSN_HELLO_NO_AUTH) || c->authorised;
        ok = ksn_put_u32(&b, granted ? KSN_AUTH_STATE_GRANTED : KSN_AUTH_STATE_REQUIRED) &&
             send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    }
    case KSN_REQ_GET_MODE_TABLE:
        pthread_mutex_lock(&device.lock);
        for (int i = 0; i < device.entry_count; i++)
            ksn_put_mode_entry(&b, &device.entries[i]);
        pthread_mutex_unlock(&device.lock);
        ok = send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    case KSN_REQ_SET_MODE_TABLE: {
        uint32_t count = length / KSN_MODE_ENTRY_SIZE;
        /* The payload must be a whole number of entries that fit the array. A length of 0 passes
           and empties the table. */
        if (length % KSN_MODE_ENTRY_SIZE || count > MAX_MODE_ENTRIES) {
            ok = send_reply(c, id, 1, NULL);
            break;
        }
        CapkitModeEntry entries[MAX_MODE_ENTRIES];
        /* Entries are decoded into a local array first. If one cannot be read, the stored table is
           untouched and other connections never see a half-replaced one. */
        for (uint32_t i = 0; i < count && ok; i++)
            ok = ksn_read_mode_entry(payload, &entries[i]);
        if (!ok)
            break;
        pthread_mutex_lock(&device.lock);
        memcpy(device.entries, entries, count * sizeof(entries[0]));
        device.entry_count = (int)count;
        pthread_mutex_unlock(&device.lock);
        emit("mode table %u", count);
        ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    }
    case KSN_REQ_SEND_PS2: {
        uint16_t code;
        uint8_t data[64];
        /* What follows the 2-byte code is data, at most 64 bytes. The subtraction is guarded so
           that a shorter payload does not wrap to a huge count. */
        uint32_t n = length >= 2 ? length - 2 : 0;
        if (length < 2 || n > sizeof(data) || !stream_read_be16(payload, &code) ||
            !stream_read_all(payload, data, n)) {
            ok = 0;
            break;
        }
        /* Two digits a byte and a terminator: 129 characters for 64 bytes. Each snprintf writes
           two digits and a NUL that the next one overwrites. */
        char hex[2 * sizeof(data) + 1] = "";
        for (uint32_t i = 0; i < n; i++)
            snprintf(hex + 2 * i, 3, "%02x", data[i]);
        emit("ps2 code=%u data=%s", code, hex);
        ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    }
    case KSN_REQ_GET_TEXT:
        pthread_mutex_lock(&device.lock);
        if (device.text)
            ksn_put_bytes(&b, device.text, strlen(device.text));
        pthread_mutex_unlock(&device.lock);
        ok = send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    case KSN_REQ_SET_TEXT: {
        char *text = NULL;
        if (!ksn_decode_text(payload, length, &text)) {
            ok = send_reply(c, id, 1, NULL);
            break;
        }
        pthread_mutex_lock(&device.lock);
        /* The device takes over the decoded string. Swapping under the lock keeps GET_TEXT, which
           copies the text under the same lock, from reading freed memory. */
        mem_free(device.text);
        device.text = text;
        pthread_mutex_unlock(&device.lock);
        emit("text set %u", length);
        ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    }
    case KSN_REQ_GET_AUDIO_FORMATS: {
        /* Two PCM formats, then one of another kind that ends the list. */
        KsnAudioFormat second = device.audio;
        second.rate = 44100;
        second.byte_order = 2;
        pthread_mutex_lock(&device.lock);
        ksn_put_audio_format(&b, &device.audio);
        pthread_mutex_unlock(&device.lock);
        ksn_put_audio_format(&b, &second);
        ksn_put_audio_format(&b, NULL);
        ok = send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    }
    case KSN_REQ_SET_AUDIO_FORMAT: {
        /* left is what remains after the on word. ksn_read_audio_format works it down; its result
           is 1 for a PCM format, 0 for another kind and negative for bad input. */
        uint32_t on, left = length >= 4 ? length - 4 : 0;
        KsnAudioFormat f;
        int r = length >= 4 && stream_read_be32(payload, &on) ? ksn_read_audio_format(payload, &left, &f)
                                                              : -1;
        if (r < 0) {
            ok = send_reply(c, id, 1, NULL);
            break;
        }
        pthread_mutex_lock(&device.lock);
        if (r == 1)
            device.audio = f;
        /* The reply names the format in force after the request. A non-PCM kind changes nothing,
           so the earlier format is sent back. */
        KsnAudioFormat now = device.audio;
        pthread_mutex_unlock(&device.lock);
        emit("audio format on=%u %s", on, r == 1 ? "pcm" : "none");
        ok = ksn_put_u8(&b, 0) && ksn_put_audio_format(&b, &now) && send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    }
    case KSN_REQ_STOP_AUDIO:
        emit("audio stopped");
        ok = send_reply(c, id, KSN_STATUS_OK, NULL);
        break;
    case KSN_REQ_GET_NAME_LIST: {
        KsnNameEntry e[2] = {
            {.values = {1, 2, 3}, .name = "first", .kind = KSN_NAME_ENTRY_KIND, .extra = 7, .last = 8},
            {.values = {4, 5, 6}, .name = "second", .kind = KSN_NAME_ENTRY_KIND, .extra = 9, .last = 10},
        };
        ok = ksn_put_u16(&b, 2) && ksn_put_name_entry(&b, &e[0]) && ksn_put_name_entry(&b, &e[1]) &&
             send_reply(c, id, KSN_STATUS_OK, &b);
        break;
    }
    default:
        /* Types not known here get a status of their own, and the connection goes on. */
        ok = send_reply(c, id, KSN_STATUS_UNHANDLED, NULL);
        break;
    }
    buffer_destroy(&b);
    return ok;
}

static int on_request(void *user, uint32_t id, uint32_t type, uint32_t length, Stream *payload)
{
    return answer_request(user, id, type, length, payload);
}

static int on_reply(void *user, uint32_t id, uint8_t status, uint32_t length, Stream *payload)
{
    Connection *c = user;
    /* Replies are told apart by the id of the request they answer. A wrong hello answer is only
       reported; the connection goes on, and the test decides what the event line means. */
    if (id == c->hello_id) {
        uint8_t answer[KSN_HELLO_REPLY_SIZE];
        static const uint8_t expected[KSN_HELLO_REPLY_SIZE] = {0, 1, 0, 0, 1};
        bool ok = status == 0 && length == sizeof(answer) && stream_read_all(payload, answer, sizeof(answer)) &&
                  memcmp(answer, expected, sizeof(answer)) == 0;
        emit("hello %s", ok ? "answered" : "answered wrongly");
        return 1;
    }
    if (id == c->challenge_id && c->challenge_id != 0) {
        check_login(c, status, length, payload);
        return 1;
    }
    emit("reply id=%u status=%u length=%u", id, status, length);
    return 1;
}

/* ---- Connections ------------------------------------------------------- */

static bool send_hello(Connection *c)
{
    /* The hello is sent from the reader thread before its first read, so hello_id is set by the
       time a reply can be looked at. */
    Buffer b;
    ksn_payload_init(&b);
    bool ok = ksn_put_u32(&b, 0) && ksn_put_u32(&b, config.flags);
    for (int i = 0; i < 3; i++)
        ok = ok && ksn_put_u16(&b, config.hello_values[i]);
    ok = ok && ksn_put_u8(&b, 0) && ksn_put_u8(&b, 0);
    c->hello_id = ok ? send_request(c, KSN_REQ_HELLO, &b) : 0;
    buffer_destroy(&b);
    if (c->hello_id)
        emit("hello sent");
    return c->hello_id != 0;
}

/* Life of a connection: send the hello unless told to stay silent, handle messages until
   ksn_read_messages returns, then take the streamer down. The connection is not freed here, as a
   thread cannot join itself; reap does it from the main thread. */
static void *reader_main(void *arg)
{
    Connection *c = arg;
    if (config.silent_hello || send_hello(c)) {
        static const KsnDispatch dispatch = {.request = on_request, .reply = on_reply};
        ksn_read_messages(c->in, &dispatch, c);
    }
    pthread_mutex_lock(&c->stream_lock);
    /* Set under the stream lock and followed by a wake-up, so the streamer sees it whether it
       waits for a stream or for its next frame. Only this thread starts streamers, so no new one
       can appear after this point. */
    c->stream_quit = true;
    pthread_cond_broadcast(&c->stream_wake);
    bool joined = c->stream_thread_running;
    pthread_mutex_unlock(&c->stream_lock);
    if (joined)
        pthread_join(c->streamer, NULL);
    /* Ends the connection for the SDK at once. The descriptor stays open until free_connection, so
       its number cannot be reused while a command may still hold this connection. */
    shutdown(c->fd, SHUT_RDWR);
    emit("closed %d", c->number);
    pthread_mutex_lock(&connections_lock);
    c->finished = true;
    pthread_mutex_unlock(&connections_lock);
    return NULL;
}

/* The connection must already be off the list. Joining the reader first makes sure that neither it
   nor the streamer it joined still uses the streams. */
static void free_connection(Connection *c)
{
    pthread_join(c->reader, NULL);
    /* Compressed streams are opened on the socket streams, so they go first. Both socket streams
       share one descriptor, which is closed once, after them. */
    if (c->out != c->out_socket) {
        stream_detach(c->out);
        stream_delete(c->out);
    }
    if (c->in != c->in_socket) {
        stream_detach(c->in);
        stream_delete(c->in);
    }
    stream_detach(c->out_socket);
    stream_delete(c->out_socket);
    stream_detach(c->in_socket);
    stream_delete(c->in_socket);
    close(c->fd);
    ksl_encoder_destroy(c->encoder);
    pthread_mutex_destroy(&c->write_lock);
    pthread_mutex_destroy(&c->stream_lock);
    pthread_cond_destroy(&c->stream_wake);
    free(c);
}

/* Frees connections whose reader has ended. */
static void reap(bool all)
{
    pthread_mutex_lock(&connections_lock);
    Connection **link = &connections;
    while (*link) {
        Connection *c = *link;
        if (all || c->finished) {
            *link = c->next;
            /* The lock must be free while joining: the reader takes it to set finished, and would
               wait for this thread while this thread waits for it. */
            pthread_mutex_unlock(&connections_lock);
            /* Wakes a reader blocked on the socket; without it the join could wait for as long as
               the SDK stays connected. */
            if (all)
                shutdown(c->fd, SHUT_RDWR);
            free_connection(c);
            pthread_mutex_lock(&connections_lock);
            /* The lock was let go, so the walk starts over from the head and does not rely on an
               earlier position. */
            link = &connections;
            continue;
        }
        link = &c->next;
    }
    pthread_mutex_unlock(&connections_lock);
}

static void start_connection(int fd)
{
    Connection *c = calloc(1, sizeof(*c));
    if (!c)
        fail("out of memory");
    c->fd = fd;
    pthread_mutex_init(&c->write_lock, NULL);
    pthread_mutex_init(&c->stream_lock, NULL);
    pthread_cond_init(&c->stream_wake, NULL);
    c->in = c->in_socket = stream_open_socket(fd);
    c->out = c->out_socket = stream_open_socket(fd);
    if (!c->in || !c->out)
        fail("cannot open the socket streams");
    if (config.compressed) {
        c->in = stream_open_zip(c->in_socket, KSN_ZIP_OPTIONS);
        c->out = stream_open_zip(c->out_socket, KSN_ZIP_OPTIONS);
        if (!c->in || !c->out)
            fail("cannot open the compressed streams");
    }
    /* The connection enters the list fully set up but before its reader starts, so a reader that
       ends at once is still found and freed by reap. */
    pthread_mutex_lock(&connections_lock);
    c->number = ++connection_numbers;
    c->next = connections;
    connections = c;
    pthread_mutex_unlock(&connections_lock);
    emit("connection %d", c->number);
    if (pthread_create(&c->reader, NULL, reader_main, c) != 0)
        fail("cannot start a reader");
}

typedef bool (*ConnectionVisit)(Connection *c, void *arg);

/* Runs visit on every live connection; returns how many it was true for. */
static int for_each_connection(ConnectionVisit visit, void *arg)
{
    int n = 0;
    pthread_mutex_lock(&connections_lock);
    for (Connection *c = connections; c; c = c->next)
        if (!c->finished && visit(c, arg))
            n++;
    pthread_mutex_unlock(&connections_lock);
    return n;
}

/* ---- Sockets ----------------------------------------------------------- */

static int listen_tcp(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    /* SO_REUSEADDR lets a restart bind the same port again while old connections are still in
       TIME_WAIT; otherwise bind would fail with the address in use. */
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 16) != 0)
        fail("cannot listen on TCP port %u: %s", port, strerror(errno));
    /* Port 0: the one the system chose, which later restarts keep. */
    socklen_t length = sizeof(a);
    /* Stored in the configuration as well, because discovery answers carry this port. */
    if (port == 0 && getsockname(fd, (struct sockaddr *)&a, &length) == 0)
        config.port = port = ntohs(a.sin_port);
    emit("listening tcp %u", port);
    return fd;
}

/* Opened once at start-up; a restart closes the TCP listener but keeps this socket. */
static int bind_udp(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(KSN_DISCOVERY_PORT)};
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
        fail("cannot bind UDP port %u: %s", KSN_DISCOVERY_PORT, strerror(errno));
    emit("listening udp %u", KSN_DISCOVERY_PORT);
    return fd;
}

static void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Answers one discovery datagram. Requests that are too short or carry another marker are dropped
   silently; one that asks for another name is reported and left unanswered. */
static void answer_discovery(int fd)
{
    uint8_t request[256];
    struct sockaddr_in from;
    socklen_t from_length = sizeof(from);
    ssize_t n = recvfrom(fd, request, sizeof(request), 0, (struct sockaddr *)&from, &from_length);
    if (n < KSN_DISCOVERY_REQUEST_SIZE || request[0] != KSN_DISCOVERY_MARKER_REQUEST)
        return;
    uint8_t name[KSN_DISCOVERY_NAME_SIZE] = {0};
    const char *own = config.discovery_name ? config.discovery_name : config.serial;
    /* The name field is padded with zeros and has no terminator when full. The comparison below
       covers the whole field, so the padding counts: a name that merely begins the same does not
       match. */
    memcpy(name, own, strnlen(own, sizeof(name)));
    static const uint8_t any[KSN_DISCOVERY_NAME_SIZE];
    char from_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof(from_text));
    /* The name sits at offset 13 of the request, as it does in the answer. A field of zeros asks
       for whatever grabber is there. */
    if (!config.discovery_any && memcmp(request + 13, any, sizeof(any)) != 0 &&
        memcmp(request + 13, name, sizeof(name)) != 0) {
        emit("discovery ignored from %s", from_text);
        return;
    }
    uint8_t answer[512];
    /* Bytes past the last field stay 0xEE, so an answer made longer with --discovery-size ends in
       a recognisable filler. */
    memset(answer, 0xEE, sizeof(answer));
    uint32_t cookie = (uint32_t)request[1] << 24 | (uint32_t)request[2] << 16 |
                      (uint32_t)request[3] << 8 | request[4];
    /* Layout, numbers big-endian: marker at 0, cookie at 1, product type at 5, a word at 9, name
       at 13, three 16-bit values at 45, port at 51, a last 16-bit value at 53, 55 bytes in all. */
    answer[0] = (uint8_t)config.discovery_marker;
    put32(answer + 1, cookie + config.discovery_cookie_delta);
    put32(answer + 5, config.product_type);
    put32(answer + 9, 0x01020304u);
    memcpy(answer + 13, name, sizeof(name));
    for (int i = 0; i < 3; i++)
        put16(answer + 45 + 2 * i, config.hello_values[i]);
    put16(answer + 51, config.port);
    put16(answer + 53, 0x0707);
    if (config.discovery_decoy) {
        /* A datagram the SDK must ignore, sent first, with its own port. */
        uint8_t decoy[KSN_DISCOVERY_ANSWER_SIZE];
        /* A copy of the real answer spoiled in one respect: a byte short, the request's marker, or
           a cookie one too high. Port 1111 shows whether the SDK wrongly took it. */
        memcpy(decoy, answer, sizeof(decoy));
        put16(decoy + 51, 1111);
        size_t decoy_size = sizeof(decoy);
        if (strcmp(config.discovery_decoy, "short") == 0)
            decoy_size--;
        else if (strcmp(config.discovery_decoy, "marker") == 0)
            decoy[0] = KSN_DISCOVERY_MARKER_REQUEST;
        else
            put32(decoy + 1, cookie + 1);
        if (sendto(fd, decoy, decoy_size, 0, (struct sockaddr *)&from, from_length) == (ssize_t)decoy_size)
            emit("discovery decoy %s", config.discovery_decoy);
    }
    size_t size = (size_t)config.discovery_size;
    if (sendto(fd, answer, size, 0, (struct sockaddr *)&from, from_length) == (ssize_t)size)
        emit("discovery answered %s size=%zu", from_text, size);
}

/* ---- Commands ---------------------------------------------------------- */

typedef struct Notify {
    uint32_t type;
    Buffer *payload;
} Notify;

static bool notify_one(Connection *c, void *arg)
{
    Notify *n = arg;
    return send_notification(c, n->type, n->payload);
}

static bool frame_one(Connection *c, void *arg)
{
    (void)arg;
    pthread_mutex_lock(&c->stream_lock);
    if (c->stream_format == 0)
        c->stream_format = 0x100; /* YUY2 until a stream says otherwise */
    pthread_mutex_unlock(&c->stream_lock);
    return send_frame(c);
}

static bool drop_one(Connection *c, void *arg)
{
    (void)arg;
    /* Only shuts the socket down. That ends the reader's wait; it then cleans up its side, and
       reap closes the descriptor on a later round. */
    return shutdown(c->fd, SHUT_RDWR) == 0;
}

static bool garbage_one(Connection *c, void *arg)
{
    (void)arg;
    /* A reply whose body cannot hold its id and status. */
    static const uint8_t garbage[] = {0, 0, 0, 2, 0, 0, 0, KSN_KIND_REPLY, 0xDE, 0xAD};
    /* The message is framed correctly, length 2 and two body bytes, so the stream stays in step
       and the connection is not muted. An id and status do not fit in those two bytes. */
    return send_raw(c, garbage, sizeof(garbage));
}

static bool oversized_one(Connection *c, void *arg)
{
    (void)arg;
    /* A frame whose message claims 3 GiB of image; only its header follows. */
    const uint32_t length = 4 + KSN_FRAME_HEADER_SIZE + 0xC0000000u;
    const uint32_t words[3] = {length, KSN_KIND_NOTIFICATION, KSN_NOTIFY_VIDEO_FRAME};
    uint8_t head[12];
    for (int i = 0; i < 3; i++) {
        head[4 * i] = (uint8_t)(words[i] >> 24);
        head[4 * i + 1] = (uint8_t)(words[i] >> 16);
        head[4 * i + 2] = (uint8_t)(words[i] >> 8);
        head[4 * i + 3] = (uint8_t)words[i];
    }
    Buffer b;
    ksn_payload_init(&b);
    pthread_mutex_lock(&c->stream_lock);
    KsnFrameHeader h = {.format = c->stream_format ? c->stream_format : 0x100, .crop = c->region, .mode = config.mode};
    pthread_mutex_unlock(&c->stream_lock);
    bool ok = ksn_put_frame_header(&b, &h) && send_raw(c, head, sizeof(head)) &&
              send_raw(c, buffer_access(&b), buffer_size(&b));
    buffer_destroy(&b);
    return ok;
}

/* A frame whose header says W x H in a format, with any number of bytes. */
typedef struct RawFrame {
    int32_t width, height;
    uint32_t format;
    uint32_t bytes;
} RawFrame;

static bool raw_frame_one(Connection *c, void *arg)
{
    RawFrame *r = arg;
    Buffer b;
    ksn_payload_init(&b);
    /* No crop is given, which leaves it all zeros. The rate is the configured one; size and format
       come from the command. */
    KsnFrameHeader h = {.format = r->format, .mode = {r->width, r->height, config.mode.rate}};
    pthread_mutex_lock(&c->stream_lock);
    uint32_t counter = c->frame_counter++;
    pthread_mutex_unlock(&c->stream_lock);
    bool ok = ksn_put_frame_header(&b, &h);
    uint8_t *image = ok ? buffer_append_space(&b, r->bytes) : NULL;
    if (!image && r->bytes > 0)
        ok = false;
    /* The same pattern as put_frame: with counter 250 the bytes run 250 to 255 and then from 0
       again. */
    for (uint32_t i = 0; ok && i < r->bytes; i++)
        image[i] = (uint8_t)(counter + i);
    ok = ok && send_notification(c, KSN_NOTIFY_VIDEO_FRAME, &b);
    buffer_destroy(&b);
    if (ok)
        emit("raw frame sent %u %dx%d format=0x%x bytes=%u", counter, r->width, r->height, r->format, r->bytes);
    return ok;
}

/* A frame that promises 4 MiB and stops after 1000 bytes of it. */
static bool cut_frame_one(Connection *c, void *arg)
{
    (void)arg;
    /* Length, kind and type words take 12 bytes, then come the frame header and 1000 image bytes
       of the filler 0x55. The length word claims 4 MiB of image, so the receiver is left waiting. */
    uint8_t m[12 + KSN_FRAME_HEADER_SIZE + 1000];
    memset(m, 0x55, sizeof(m));
    const uint32_t words[3] = {4 + KSN_FRAME_HEADER_SIZE + 4 * 1024 * 1024, KSN_KIND_NOTIFICATION,
                               KSN_NOTIFY_VIDEO_FRAME};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 4; k++)
            m[4 * i + k] = (uint8_t)(words[i] >> (24 - 8 * k));
    Buffer b;
    ksn_payload_init(&b);
    KsnFrameHeader h = {.format = KSLCOM_I420, .mode = config.mode};
    bool ok = ksn_put_frame_header(&b, &h);
    if (ok)
        memcpy(m + 12, buffer_access(&b), KSN_FRAME_HEADER_SIZE);
    buffer_destroy(&b);
    /* Sent through send_cut, which mutes the connection: a later message would be read as more of
       the image. */
    return ok && send_cut(c, m, sizeof(m));
}

/* Random bytes where a message should begin. */
static bool random_one(Connection *c, void *arg)
{
    uint32_t n = *(uint32_t *)arg;
    /* At least one byte is allocated, so a null pointer means failure even when 0 bytes are asked
       for. */
    uint8_t *bytes = malloc(n ? n : 1);
    bool ok = bytes && getrandom(bytes, n, 0) == (ssize_t)n && send_cut(c, bytes, n);
    free(bytes);
    return ok;
}

static bool request_one(Connection *c, void *arg)
{
    Notify *n = arg;
    uint32_t id = send_request(c, n->type, n->payload);
    if (id)
        emit("request sent type=%u id=%u", n->type, id);
    return id != 0;
}

static bool challenge_one(Connection *c, void *arg)
{
    (void)arg;
    /* Sends a challenge nobody asked for, whatever the hello flags say. Its bytes are fixed, so a
       test can compute the expected answer beforehand, and they are kept for check_login like
       random ones. */
    Buffer b;
    ksn_payload_init(&b);
    ksn_put_u8(&b, 0);
    ksn_put_bytes(&b, "0123456789abcdef", 16);
    memcpy(c->challenge, "0123456789abcdef", 16);
    c->challenge_id = send_request(c, KSN_REQ_CHALLENGE, &b);
    buffer_destroy(&b);
    return c->challenge_id != 0;
}

static void hex_payload(Buffer *b, const char *hex)
{
    /* Takes two digits at a time, so an odd last digit is left out: "0aff3" gives the bytes 0x0a
       and 0xff. */
    while (hex && hex[0] && hex[1]) {
        unsigned v;
        if (sscanf(hex, "%2x", &v) != 1)
            break;
        ksn_put_u8(b, (uint8_t)v);
        hex += 2;
    }
}

/* One command line; false for quit. */
static bool run_command(char *line, int *listener)
{
    char *words[8] = {0};
    int count = 0;
    /* Splits the line in place; words after the eighth are dropped. */
    for (char *save = NULL, *w = strtok_r(line, " \t\r\n", &save); w && count < 8;
         w = strtok_r(NULL, " \t\r\n", &save))
        words[count++] = w;
    if (count == 0)
        return true;
    const char *cmd = words[0];
    int n = 0;
    Buffer b;
    ksn_payload_init(&b);
    if (strcmp(cmd, "quit") == 0) {
        buffer_destroy(&b);
        return false;
    } else if (strcmp(cmd, "notify") == 0 && count >= 2) {
        /* The payload is built once and the same bytes go to each live connection. An unknown kind
           is reported as an error and nothing is sent. */
        Notify nt = {.payload = &b};
        const char *what = words[1];
        if (strcmp(what, "state") == 0 && count >= 3) {
            nt.type = KSN_NOTIFY_STREAM_STATE;
            ksn_put_u8(&b, (uint8_t)atoi(words[2]));
        } else if (strcmp(what, "mode") == 0 && count >= 5) {
            CapkitMode m = {atoi(words[2]), atoi(words[3]), atoi(words[4])};
            nt.type = KSN_NOTIFY_VIDEO_MODE;
            ksn_put_video_mode(&b, &m);
        } else if (strcmp(what, "audio-format") == 0) {
            nt.type = KSN_NOTIFY_AUDIO_FORMAT;
            ksn_put_audio_format(&b, &device.audio);
        } else if (strcmp(what, "audio-data") == 0 && count >= 3) {
            nt.type = KSN_NOTIFY_AUDIO_DATA;
            /* The data is a ramp, byte i being i mod 256, so the receiver can check it. */
            for (int i = 0; i < atoi(words[2]); i++)
                ksn_put_u8(&b, (uint8_t)i);
        } else if (strcmp(what, "audio-stopped") == 0) {
            nt.type = KSN_NOTIFY_AUDIO_STOPPED;
        } else if (strcmp(what, "type") == 0 && count >= 3) {
            nt.type = (uint32_t)strtoul(words[2], NULL, 0);
            hex_payload(&b, count >= 4 ? words[3] : NULL);
        } else {
            emit("error unknown notification %s", what);
            buffer_destroy(&b);
            return true;
        }
        n = for_each_connection(notify_one, &nt);
    } else if (strcmp(cmd, "frame") == 0) {
        n = for_each_connection(frame_one, NULL);
    } else if (strcmp(cmd, "drop") == 0) {
        n = for_each_connection(drop_one, NULL);
    } else if (strcmp(cmd, "garbage") == 0) {
        n = for_each_connection(garbage_one, NULL);
    } else if (strcmp(cmd, "oversized-frame") == 0) {
        n = for_each_connection(oversized_one, NULL);
    } else if (strcmp(cmd, "raw-frame") == 0 && count >= 4) {
        RawFrame r = {(int32_t)strtol(words[1], NULL, 0), (int32_t)strtol(words[2], NULL, 0),
                      count >= 5 ? (uint32_t)strtoul(words[4], NULL, 0) : KSLCOM_I420,
                      (uint32_t)strtoul(words[3], NULL, 0)};
        n = for_each_connection(raw_frame_one, &r);
    } else if (strcmp(cmd, "cut-frame") == 0) {
        n = for_each_connection(cut_frame_one, NULL);
    } else if (strcmp(cmd, "random") == 0 && count >= 2) {
        uint32_t bytes = (uint32_t)strtoul(words[1], NULL, 0);
        n = for_each_connection(random_one, &bytes);
    } else if (strcmp(cmd, "stall") == 0 && count >= 2) {
        pthread_mutex_lock(&device.lock);
        device.stalled = strcmp(words[1], "on") == 0;
        pthread_mutex_unlock(&device.lock);
    } else if (strcmp(cmd, "request") == 0 && count >= 2) {
        Notify nt = {.type = (uint32_t)strtoul(words[1], NULL, 0), .payload = &b};
        hex_payload(&b, count >= 3 ? words[2] : NULL);
        n = for_each_connection(request_one, &nt);
    } else if (strcmp(cmd, "challenge") == 0) {
        n = for_each_connection(challenge_one, NULL);
    } else if (strcmp(cmd, "restart") == 0) {
        /* A restart as the SDK sees it: the port closes, the connections end, and after the pause
           the port opens again. Properties, text and mode table survive it. The pause blocks the
           main loop, so discovery is not answered meanwhile either. */
        if (*listener >= 0)
            close(*listener);
        *listener = -1;
        reap(true);
        emit("restarting");
        /* Milliseconds split into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns. */
        struct timespec pause = {config.restart_delay_ms / 1000, (config.restart_delay_ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        if (!config.connect_host)
            *listener = listen_tcp(config.port);
    } else {
        emit("error unknown command %s", cmd);
        buffer_destroy(&b);
        return true;
    }
    buffer_destroy(&b);
    /* The count is the number of connections the command worked on; it is 0 for commands such as
       stall and restart that visit none. */
    emit("ok %s %d", cmd, n);
    return true;
}

/* ---- Start-up ---------------------------------------------------------- */

static void usage(FILE *out)
{
    /* The defaults quoted in the text are typed by hand. The real ones are in config and at the
       end of parse_options, so a change there needs one here. */
    fputs("usage: netgrabber_peer [switches]\n"
          "Plays a network frame grabber for the tests.\n"
          "  --port N                 TCP port to listen on (5557, or 5558 with --compressed)\n"
          "  --connect HOST:PORT      connect to an SDK that waits for a grabber instead\n"
          "  --compressed             the compressed transport\n"
          "  --flags N                hello flags (default 1: no login needed)\n"
          "  --hello-values A,B,C     the hello's three values\n"
          "  --serial TEXT            serial number (request 12, discovery name)\n"
          "  --product-id N           answer to request 17\n"
          "  --product-type N         product type in discovery answers\n"
          "  --name TEXT              property 18, the device name\n"
          "  --mode WxH@RATE          the video mode\n"
          "  --state N                the stream state\n"
          "  --property ID=VALUE      a property's value (numbers or text by its type)\n"
          "  --mode-entries N         N generated mode-table entries\n"
          "  --user NAME              the user name a login must give\n"
          "  --password-file PATH     the password a login must give (first line)\n"
          "  --refuse-login           reject every login\n"
          "  --silent-hello           never send the hello\n"
          "  --silent-auth            never answer a login request\n"
          "  --fps N                  streamed frames per second (0: only on the frame command)\n"
          "  --no-discovery           do not answer discovery\n"
          "  --discovery-size N       bytes of each discovery answer (55)\n"
          "  --discovery-marker N     marker byte of discovery answers (1)\n"
          "  --discovery-cookie-delta N  added to the echoed cookie (0)\n"
          "  --discovery-decoy KIND   first send an answer to ignore (port 1111): short,\n"
          "                           marker or cookie\n"
          "  --restart-delay MS       pause of the restart command (200)\n"
          "  --ignore-region          stream whole pictures whatever region is asked for\n"
          "  --refuse-grab FORMAT     refuse single grabs in this format code\n"
          "  --cut-reply TYPE         the reply to request TYPE (12 or 17) stops after 10 bytes\n"
          "  --drip-reply TYPE        the reply to request TYPE (12 or 17) leaves a byte every 2 s\n"
          "  --silent-keep-alive      never answer a keep-alive\n"
          "  --discovery-any          answer discovery whatever name it asks for\n"
          "  --discovery-name TEXT    the name discovery answers carry (the serial)\n"
          "  --record PATH            write a compressed stream to PATH and end\n"
          "  --record-frames N        frames --record writes (10)\n"
          "  --record-format FORMAT   compressed format --record writes (0x700)\n"
          "  --help                   this text\n"
          "Commands on standard input, one a line: notify state N | notify mode W H R |\n"
          "notify audio-format | notify audio-data N | notify audio-stopped |\n"
          "notify type T [HEX] | frame | oversized-frame | raw-frame W H BYTES [FORMAT] | cut-frame |\n"
          "random N | drop | garbage | stall on|off | request T [HEX] |\n"
          "challenge | restart | quit\n",
          out);
}

static uint32_t number(const char *text, const char *what)
{
    char *end;
    /* strtoul reports overflow only through errno and does not clear it, so it is zeroed first.
       Base 0 accepts 0x700 as well as 1792, but also reads 010 as octal 8. Trailing characters and
       an empty text are refused. */
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || end == text || *end || v > UINT32_MAX)
        fail("bad %s: %s", what, text);
    return (uint32_t)v;
}

/* Stores one ID=VALUE switch. It runs before any connection exists and so takes no lock. A second
   value for the same id replaces the first. */
static void set_property(const char *text)
{
    const char *eq = strchr(text, '=');
    char id_text[16] = "";
    if (eq && (size_t)(eq - text) < sizeof(id_text))
        memcpy(id_text, text, (size_t)(eq - text));
    /* Without an equals sign the id becomes one past the last valid one, so no codec is looked up
       and the switch is refused. */
    uint32_t id = eq ? number(id_text, "property id") : MAX_PROPERTIES;
    const CapkitPropertyCodec *codec = id < MAX_PROPERTIES ? capkit_property_codec(id) : NULL;
    if (!codec)
        fail("bad property: %s", text);
    CapkitProperty *p = &device.properties[id];
    memset(p, 0, sizeof(*p));
    p->id = id;
    /* The size of the property's type decides how the text is read: as a number of 1, 2 or 4
       bytes, else as text, which snprintf cuts to the field. */
    int size = capkit_property_type_size(codec->type);
    if (codec->type == 20)
        p->value.mode_entry.flags = number(eq + 1, "property value"); /* the record's flags word */
    else if (size == 1)
        p->value.u8 = (uint8_t)number(eq + 1, "property value");
    else if (size == 2)
        p->value.u16 = (uint16_t)number(eq + 1, "property value");
    else if (size == 4)
        p->value.u32 = number(eq + 1, "property value");
    else
        snprintf(p->value.text, sizeof(p->value.text), "%s", eq + 1);
    device.have[id] = true;
}

static void read_password(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        fail("cannot read %s: %s", path, strerror(errno));
    char line[256] = "";
    if (!fgets(line, sizeof(line), f))
        line[0] = '\0';
    fclose(f);
    /* Cuts the line ending, LF or CRLF, which must not be hashed with the password. */
    line[strcspn(line, "\r\n")] = '\0';
    /* Only the digest is kept: it is all a login check needs. */
    md5_digest(line, strlen(line), config.password_digest);
    /* Written through a volatile pointer because the compiler may drop stores to an array that is
       not read again. */
    volatile char *wipe = line;
    for (size_t i = 0; i < sizeof(line); i++)
        wipe[i] = 0;
    config.have_password = true;
}

static void parse_options(int argc, char **argv)
{
    enum {
        /* Starting at 1000 keeps these codes apart from '?', which getopt_long returns for a bad
           switch and which falls to the default case. */
        O_PORT = 1000, O_CONNECT, O_COMPRESSED, O_FLAGS, O_VALUES, O_SERIAL, O_PRODUCT_ID,
        O_PRODUCT_TYPE, O_NAME, O_MODE, O_STATE, O_PROPERTY, O_ENTRIES, O_USER, O_PASSWORD_FILE,
        O_REFUSE, O_SILENT_HELLO, O_SILENT_AUTH, O_FPS, O_NO_DISCOVERY, O_DSIZE, O_DMARKER,
        O_DCOOKIE, O_DDECOY, O_RESTART_DELAY, O_IGNORE_REGION, O_REFUSE_GRAB, O_RECORD, O_RECORD_FRAMES,
        O_RECORD_FORMAT, O_CUT_REPLY, O_DRIP_REPLY, O_SILENT_KEEP_ALIVE, O_DISCOVERY_ANY, O_DISCOVERY_NAME, O_HELP
    };
    static const struct option options[] = {
        {"port", required_argument, 0, O_PORT},
        {"connect", required_argument, 0, O_CONNECT},
        {"compressed", no_argument, 0, O_COMPRESSED},
        {"flags", required_argument, 0, O_FLAGS},
        {"hello-values", required_argument, 0, O_VALUES},
        {"serial", required_argument, 0, O_SERIAL},
        {"product-id", required_argument, 0, O_PRODUCT_ID},
        {"product-type", required_argument, 0, O_PRODUCT_TYPE},
        {"name", required_argument, 0, O_NAME},
        {"mode", required_argument, 0, O_MODE},
        {"state", required_argument, 0, O_STATE},
        {"property", required_argument, 0, O_PROPERTY},
        {"mode-entries", required_argument, 0, O_ENTRIES},
        {"user", required_argument, 0, O_USER},
        {"password-file", required_argument, 0, O_PASSWORD_FILE},
        {"refuse-login", no_argument, 0, O_REFUSE},
        {"silent-hello", no_argument, 0, O_SILENT_HELLO},
        {"silent-auth", no_argument, 0, O_SILENT_AUTH},
        {"fps", required_argument, 0, O_FPS},
        {"no-discovery", no_argument, 0, O_NO_DISCOVERY},
        {"discovery-size", required_argument, 0, O_DSIZE},
        {"discovery-marker", required_argument, 0, O_DMARKER},
        {"discovery-cookie-delta", required_argument, 0, O_DCOOKIE},
        {"discovery-decoy", required_argument, 0, O_DDECOY},
        {"restart-delay", required_argument, 0, O_RESTART_DELAY},
        {"ignore-region", no_argument, 0, O_IGNORE_REGION},
        {"refuse-grab", required_argument, 0, O_REFUSE_GRAB},
        {"cut-reply", required_argument, 0, O_CUT_REPLY},
        {"drip-reply", required_argument, 0, O_DRIP_REPLY},
        {"silent-keep-alive", no_argument, 0, O_SILENT_KEEP_ALIVE},
        {"discovery-any", no_argument, 0, O_DISCOVERY_ANY},
        {"discovery-name", required_argument, 0, O_DISCOVERY_NAME},
        {"record", required_argument, 0, O_RECORD},
        {"record-frames", required_argument, 0, O_RECORD_FRAMES},
        {"record-format", required_argument, 0, O_RECORD_FORMAT},
        {"help", no_argument, 0, O_HELP},
        {0, 0, 0, 0},
    };
    int opt;
    bool port_given = false;
    while ((opt = getopt_long(argc, argv, "", options, NULL)) != -1) {
        switch (opt) {
        case O_PORT:
            config.port = (uint16_t)number(optarg, "port");
            port_given = true;
            break;
        case O_CONNECT: {
            /* The last colon separates the port: "lab:5557" gives the host "lab" and port 5557. */
            char *colon = strrchr(optarg, ':');
            if (!colon)
                fail("bad --connect: %s", optarg);
            config.connect_host = strndup(optarg, (size_t)(colon - optarg));
            config.connect_port = (uint16_t)number(colon + 1, "port");
            break;
        }
        case O_COMPRESSED:
            config.compressed = true;
            break;
        case O_FLAGS:
            config.flags = number(optarg, "flags");
            break;
        case O_VALUES:
            if (sscanf(optarg, "%hu,%hu,%hu", &config.hello_values[0], &config.hello_values[1],
                       &config.hello_values[2]) != 3)
                fail("bad --hello-values: %s", optarg);
            break;
        case O_SERIAL:
            snprintf(config.serial, sizeof(config.serial), "%s", optarg);
            break;
        case O_PRODUCT_ID:
            config.product_id = number(optarg, "product id");
            break;
        case O_PRODUCT_TYPE:
            config.product_type = number(optarg, "product type");
            break;
        case O_NAME: {
            char text[300];
            snprintf(text, sizeof(text), "%d=%s", CAPKIT_PROPERTY_PRODUCT_NAME, optarg);
            /* --name is a shorthand for --property with the product name's id, so it follows the
               same checks. */
            set_property(text);
            break;
        }
        case O_MODE:
            if (sscanf(optarg, "%dx%d@%d", &config.mode.width, &config.mode.height, &config.mode.rate) != 3)
                fail("bad --mode: %s", optarg);
            break;
        case O_STATE:
            config.state = (uint8_t)number(optarg, "state");
            break;
        case O_PROPERTY:
            set_property(optarg);
            break;
        case O_ENTRIES: {
            uint32_t n = number(optarg, "mode entries");
            if (n > MAX_MODE_ENTRIES)
                fail("at most %d mode entries", MAX_MODE_ENTRIES);
            /* Entries differ by their index so that a test can tell them apart: entry 3 is 643 x
               483 at frequency 60003. The first two are marked in use. */
            for (uint32_t i = 0; i < n; i++)
                device.entries[i] = (CapkitModeEntry){.frequency = 60000 + i, .width = (uint16_t)(640 + i),
                                                      .height = (uint16_t)(480 + i),
                                                      .h_timing = {1, 2, 3}, .v_timing = {4, 5, 6},
                                                      .flags = i < 2 ? CAPKIT_MODE_ENTRY_IN_USE : 0};
            device.entry_count = (int)n;
            break;
        }
        case O_USER:
            config.user = optarg;
            break;
        case O_PASSWORD_FILE:
            read_password(optarg);
            break;
        case O_REFUSE:
            config.refuse_login = true;
            break;
        case O_SILENT_HELLO:
            config.silent_hello = true;
            break;
        case O_SILENT_AUTH:
            config.silent_auth = true;
            break;
        case O_FPS:
            config.fps = (int)number(optarg, "fps");
            break;
        case O_NO_DISCOVERY:
            config.discovery = false;
            break;
        case O_DSIZE:
            config.discovery_size = (int)number(optarg, "discovery size");
            /* The limit is the size of the answer buffer in answer_discovery; the two must change
               together. */
            if (config.discovery_size > 512)
                fail("a discovery answer of at most 512 bytes");
            break;
        case O_DMARKER:
            config.discovery_marker = (int)number(optarg, "discovery marker");
            break;
        case O_DCOOKIE:
            config.discovery_cookie_delta = number(optarg, "cookie delta");
            break;
        case O_DDECOY:
            if (strcmp(optarg, "short") && strcmp(optarg, "marker") && strcmp(optarg, "cookie"))
                fail("bad --discovery-decoy: %s", optarg);
            config.discovery_decoy = optarg;
            break;
        case O_RESTART_DELAY:
            config.restart_delay_ms = (int)number(optarg, "restart delay");
            break;
        case O_IGNORE_REGION:
            config.ignore_region = true;
            break;
        case O_REFUSE_GRAB:
            config.refused_grab = number(optarg, "format");
            break;
        case O_CUT_REPLY:
            config.cut_reply = number(optarg, "request type");
            break;
        case O_DRIP_REPLY:
            config.drip_reply = number(optarg, "request type");
            break;
        case O_SILENT_KEEP_ALIVE:
            config.silent_keep_alive = true;
            break;
        case O_DISCOVERY_ANY:
            config.discovery_any = true;
            break;
        case O_DISCOVERY_NAME:
            config.discovery_name = optarg;
            break;
        case O_RECORD:
            config.record_path = optarg;
            break;
        case O_RECORD_FRAMES:
            config.record_frames = number(optarg, "frames");
            break;
        case O_RECORD_FORMAT:
            config.record_format = number(optarg, "format");
            if (!is_compressed(config.record_format))
                fail("not a compressed format: %s", optarg);
            break;
        case O_HELP:
            usage(stdout);
            exit(0);
        default:
            usage(stderr);
            exit(2);
        }
    }
    if (optind < argc)
        fail("unexpected argument %s", argv[optind]);
    /* Decided after the loop because --compressed may stand after --port. A separate flag is
       needed since 0 is a valid --port, asking the system to choose. */
    if (!port_given)
        config.port = config.compressed ? KSN_PORT_COMPRESSED : KSN_PORT;
}

/* Connects to the waiting SDK, retrying for up to 10 s. */
static int dial(void)
{
    uint32_t address;
    if (!inet_resolve(config.connect_host, &address))
        fail("cannot resolve %s", config.connect_host);
    /* 100 attempts with 0.1 s between them. Each uses a fresh socket, because the state of a
       socket after a failed connect is unspecified. */
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        sockaddr_set_ipv4((struct sockaddr *)&a, address, config.connect_port);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0) {
            emit("connected %s:%u", config.connect_host, config.connect_port);
            return fd;
        }
        if (fd >= 0)
            close(fd);
        struct timespec pause = {0, 100000000L};
        nanosleep(&pause, NULL);
    }
    fail("cannot connect to %s:%u", config.connect_host, config.connect_port);
}

/* --record: the stream's frames into a file, as a recorder would keep them. */
static int record(void)
{
    FILE *f = fopen(config.record_path, "wb");
    if (!f)
        fail("cannot write %s: %s", config.record_path, strerror(errno));
    KslEncoder *e = ksl_encoder_create(config.record_format, 1, false);
    /* A zero rectangle makes compressed_frame take the whole picture. */
    static const CapkitRect whole;
    for (uint32_t i = 0; i < config.record_frames; i++) {
        CapkitRect cut;
        size_t size = 0;
        uint8_t *frame = e ? compressed_frame(e, i, &whole, &cut, &size) : NULL;
        /* Only the encoder's bytes are written, one frame after the other, without the protocol's
           frame header. A missing encoder ends up here too, as a null frame; with 0 frames asked
           for, the file stays empty. */
        if (!frame || fwrite(frame, 1, size, f) != size)
            fail("cannot record frame %u", i);
        free(frame);
    }
    ksl_encoder_destroy(e);
    /* The result counts: buffered data may only reach the disk at this point, and an error such as
       a full disk shows up here. */
    if (fclose(f) != 0)
        fail("cannot write %s", config.record_path);
    emit("recorded %u frames", config.record_frames);
    return 0;
}

int main(int argc, char **argv)
{
    /* Writing to a socket the SDK has closed would otherwise kill the process. Ignored, the signal
       becomes a write error that ends only that connection's work. */
    signal(SIGPIPE, SIG_IGN);
    util_init();
    parse_options(argc, argv);
    /* Recording opens no socket and starts no thread, so it can run beside another peer. */
    if (config.record_path) {
        int status = record();
        util_deinit();
        return status;
    }
    int listener = -1;
    int udp = config.discovery ? bind_udp() : -1;
    if (config.connect_host)
        start_connection(dial());
    else
        listener = listen_tcp(config.port);
    char line[1024];
    size_t used = 0;
    bool running = true;
    while (running) {
        /* Built anew each round because a restart changes the listener. poll skips negative
           descriptors and leaves their revents at 0, so a disabled listener or discovery socket
           needs no special case. */
        struct pollfd fds[3] = {{.fd = 0, .events = POLLIN}, {.fd = listener, .events = POLLIN},
                                {.fd = udp, .events = POLLIN}};
        /* The 200 ms limit is there for reap, which has no event of its own to wake it. After an
           interrupted call the revents are still 0 and the round does nothing else. */
        if (poll(fds, 3, 200) < 0 && errno != EINTR)
            fail("poll: %s", strerror(errno));
        reap(false);
        /* Handled before the commands: a restart command closes this listener, and its result from
           poll would then belong to another socket. */
        if (fds[1].revents & POLLIN) {
            int fd = accept(listener, NULL, NULL);
            if (fd >= 0)
                start_connection(fd);
        }
        if (fds[2].revents & POLLIN)
            answer_discovery(udp);
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(0, line + used, sizeof(line) - 1 - used);
            /* End of input counts as quit, so the peer goes away when the test that feeds it does. */
            if (n <= 0) {
                running = false;
                break;
            }
            used += (size_t)n;
            line[used] = '\0';
            char *nl;
            /* One read can bring several commands or part of one. Each complete line is run in
               turn, and an unfinished rest stays for the next read. */
            while (running && (nl = strchr(line, '\n')) != NULL) {
                *nl = '\0';
                running = run_command(line, &listener);
                /* Moves the rest to the front together with its NUL, which strchr needs. With
                   "drop\nfra" in the buffer, used is 8; 3 + 1 bytes are moved and used becomes 3. */
                memmove(line, nl + 1, used - (size_t)(nl + 1 - line) + 1);
                used -= (size_t)(nl + 1 - line);
            }
            if (used == sizeof(line) - 1)
                used = 0; /* an overlong line is dropped */
        }
    }
    if (listener >= 0)
        close(listener);
    if (udp >= 0)
        close(udp);
    /* Shuts down and joins the threads before util_deinit, so nothing runs while the library is
       being taken down, and their last events come before "bye". */
    reap(true);
    emit("bye");
    util_deinit();
    return 0;
}
