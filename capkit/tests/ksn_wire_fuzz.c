/* libFuzzer target of the message reader: every message goes through the
 * framing and, by its kind and id or type, through the record readers and
 * reply decoders a grabber's bytes reach. */
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>

#include "clib/mem.h"
#include "clib/stream.h"
#include "clib/vector.h"
#include "ksn_wire.h"

/* The image library's log, which the audio reader calls. */
int kslcom_log(int level, const char *format, ...)
{
    (void)level;
    (void)format;
    return 0;
}

/* The type alone picks the reader. Values read are dropped, since only the reading itself is under
   test, and a type without a branch leaves its payload unread. */
static int on_request(void *user, uint32_t id, uint32_t type, uint32_t length, Stream *payload)
{
    (void)user;
    (void)id;
    if (type == KSN_REQ_HELLO) {
        uint32_t flags;
        uint16_t values[3];
        ksn_read_hello(payload, length, &flags, values);
    } else if (type == KSN_REQ_CHALLENGE) {
        uint8_t challenge[KSN_CHALLENGE_MAX];
        int zero = stream_getc(payload);
        /* For a length of 0, length - 1 wraps to the largest uint32_t and fails the bound, so
           nothing is read into challenge. */
        if (zero == 0 && length - 1 <= sizeof(challenge))
            stream_read_all(payload, challenge, length - 1);
    } else if (type == KSN_REQ_SET_PARAMS) {
        CapkitGrabParams p;
        ksn_read_params_request(payload, &p);
    } else if (type == KSN_REQ_SET_MODE_TABLE) {
        CapkitModeEntry e;
        /* The payload carries no count that is used here: entries are read until the reader
           refuses one. */
        while (ksn_read_mode_entry(payload, &e)) {
        }
    }
    return type != 0xFFFFu; /* a handler's failure ends the reading */
}

static int on_reply(void *user, uint32_t id, uint8_t status, uint32_t length, Stream *payload)
{
    (void)user;
    (void)status;
    Vector v;
    /* Set up before the switch, so that the one vector_destroy at the end is valid whichever
       decoder ran, filled the vector or failed. */
    vector_init(&v, 0, NULL, vector_free_element);
    CapkitMode mode;
    uint8_t state = 0, st;
    uint32_t u;
    /* The request id stands in for the request a reply would belong to: its remainder by 12 picks
       the decoder, with 11 going to the default branch. */
    switch (id % 12) {
    case 0:
        ksn_decode_u32(payload, length, &u);
        break;
    case 1:
    case 2:
        ksn_decode_mode_state(payload, length, id % 12 == 1, &mode, &state);
        break;
    case 3: {
        CapkitGrabParams p;
        CapkitGrabParamsEx x;
        ksn_decode_params(payload, length, &p, &x);
        break;
    }
    case 4: {
        char serial[KSN_SERIAL_SIZE + 1];
        ksn_decode_serial(payload, length, serial);
        break;
    }
    case 5:
        ksn_decode_start(payload, length, &st, &mode, &state);
        break;
    case 6: {
        uint8_t area[64];
        CapkitFrame f = {0};
        /* This bit chooses between a buffer of the caller's and none. Id 0x500106 has remainder 6,
           the bit set and a size field of 80. */
        if (id & 0x100) {
            f.data = area;
            f.size = (id >> 16) & 0x7F; /* sometimes larger than the area: must not be trusted */
            /* The decoder is told at most the 64 bytes area has: 80 becomes 64, while 20 stays and
               tries a short buffer. */
            if (f.size > sizeof(area))
                f.size = sizeof(area);
        }
        /* With no buffer given, a successful decode leaves memory that is freed here. The
           comparison keeps the stack array away from mem_free. */
        if (ksn_decode_grab(payload, length, &f) && f.data != area)
            mem_free(f.data);
        break;
    }
    case 7:
        ksn_decode_mode_entries(payload, length, &v);
        break;
    case 8: {
        char *text = NULL;
        if (ksn_decode_text(payload, length, &text))
            mem_free(text);
        break;
    }
    case 9:
        ksn_decode_audio_formats(payload, length, &v);
        break;
    case 10: {
        KsnAudioFormat f;
        ksn_decode_audio_reply(payload, length, &st, &f);
        break;
    }
    default:
        ksn_decode_name_list(payload, length, &v);
        break;
    }
    vector_destroy(&v);
    return 1;
}

static int on_notification(void *user, uint32_t type, uint32_t length, Stream *payload)
{
    (void)user;
    if (type == KSN_NOTIFY_VIDEO_FRAME) {
        KsnFrameHeader h;
        ksn_read_frame_header(payload, &h);
    } else if (type == KSN_NOTIFY_VIDEO_MODE) {
        CapkitMode m;
        ksn_read_video_mode(payload, &m);
    } else if (type == KSN_NOTIFY_AUDIO_FORMAT) {
        KsnAudioFormat f;
        /* The reader takes the remaining byte count by pointer, so it gets a local of its own. */
        uint32_t left = length;
        ksn_read_audio_format(payload, &left, &f);
    }
    return 1;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const KsnDispatch dispatch = {.request = on_request, .reply = on_reply, .notification = on_notification};
    Stream *in = stream_open_memin(data, size);
    if (!in)
        return 0;
    /* The callbacks ignore their user pointer, hence the null. The stream must stay open until
       this returns, as they read their payloads from it. */
    ksn_read_messages(in, &dispatch, NULL);
    stream_delete(in);
    return 0;
}
