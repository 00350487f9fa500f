/*
 * Shared-memory audio/video transport (stand-in for the appliance's libshm).
 *
 * One writer process per channel, any number of reader processes. Video is a
 * ring of I420 frame slots that readers lock in place; audio is a timestamped
 * ring of interleaved signed 16-bit stereo. Timestamps are wall-clock
 * microseconds. See README.md for what every call reports.
 */
#ifndef LIBSHM_H
#define LIBSHM_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct shm_writer shm_writer_t;
typedef struct shm_reader shm_reader_t;

/* Longest channel name accepted (bytes, without the NUL). */
#define SHM_MAX_NAME_LENGTH 128

/* Pixel formats of shm_writer_open; frames are tight planar YUV 4:2:0. */
#define SHM_PIXEL_FORMAT_I420 0

/* Audio is always interleaved signed 16-bit little-endian stereo. */
#define SHM_AUDIO_CHANNELS 2

typedef enum shm_video_lookup_mode {
    SHM_VIDEO_LOOKUP_NEAREST = 0, /* the frame whose timestamp is nearest the wanted one */
    SHM_VIDEO_LOOKUP_NEWEST = 1,  /* the newest frame; the wanted timestamp is ignored */
} shm_video_lookup_mode_t;

/* One video frame: filled by shm_writer_open_video_buffer for the writer,
 * by shm_reader_lock_video for a reader; passed back unchanged to commit,
 * cancel or unlock it. Plane 3 is unused (null, stride 0). */
typedef struct shm_video_buffer {
    int32_t width;
    int32_t height;
    int64_t timestamp;
    uint8_t* data[4];
    int32_t linesize[4];
} shm_video_buffer_t;

typedef struct shm_reader_format {
    int32_t valid;           /* non-zero while the channel is open and described */
    int32_t has_video;
    int32_t width;
    int32_t height;
    int32_t timestamp_count; /* frame slots of the channel: the most timestamps it can hold */
    int32_t has_audio;
    int32_t sample_rate;
    int32_t channels;
    int32_t pixel_format;    /* SHM_PIXEL_FORMAT_I420 */
    int32_t reserved;
} shm_reader_format_t;

typedef struct shm_video_status {
    int32_t valid;            /* non-zero once two frames gave a frame interval */
    int32_t frame_count;      /* committed frames held */
    int64_t newest_timestamp;
    int64_t oldest_timestamp;
    int64_t frame_interval;   /* smoothed interval between committed frames, microseconds */
    int64_t interval_jitter;  /* smoothed deviation from that interval, microseconds */
    int64_t frames_committed; /* since the channel was opened */
    int32_t queue_length;
    int32_t reserved;
} shm_video_status_t;

typedef struct shm_audio_status {
    int32_t valid;
    uint32_t frames;          /* audio frames held */
    int32_t sample_rate;
    int32_t channels;
    int64_t oldest_timestamp; /* time of the oldest held frame */
    int64_t newest_timestamp; /* time just past the newest held frame */
    int64_t frames_written;   /* since the channel was opened */
    uint32_t capacity;        /* frames the ring holds */
    int32_t reserved;
    int64_t reserved2;
} shm_audio_status_t;

/* Levels: 1 error, 2 warning, 3 info, 4 debug. The library never prints;
 * without a callback its messages are dropped. */
typedef void (*shm_log_callback_t)(int level, const char* format, va_list args);
void shm_set_log_callback(shm_log_callback_t callback);

/* ---- writer ---- */

/* A writer for the channel `name` (no "/", no "..", at most
 * SHM_MAX_NAME_LENGTH bytes). video_queue_length: frame slots (2..256);
 * audio_length: audio ring length in tenths of a second (1..600);
 * max_readers: reader handles the channel admits at once (1..64).
 * Nothing is shared until shm_writer_open. NULL for a bad name. */
shm_writer_t* shm_writer_create(const char* name, int video_queue_length, int audio_length, int max_readers);

/* (Re)creates the channel with this format: width and height 0 for no video,
 * audio_rate 0 for no audio. Readers of a previous format see
 * shm_reader_is_ready turn false; frames they hold stay readable.
 * 0 on success, negative errno-style on failure. */
int shm_writer_open(shm_writer_t* writer, int width, int height, int pixel_format, int audio_rate);

/* Readers' wants, for the writer's 10 ms loop. fps: the highest rate the
 * readers asked for (rounded up); 0 when a reader asked for no particular
 * rate (take every frame); 1 when no reader is attached. consumers: live
 * reader handles. last_access: wall-clock microseconds of the last reader
 * access to any channel of this writer (0: never). check_value: changes
 * whenever a reader attaches, leaves or changes its rate. Any output may be
 * NULL. 0 on success; negative when the writer is unusable or its channel was
 * removed or taken over by another writer. */
int shm_writer_check(shm_writer_t* writer, int* fps, int* consumers, int64_t* last_access, int* check_value);

/* Audio timestamp tolerance in milliseconds (the sign is ignored): a block
 * stamped within it of where the previous one ended continues the audio
 * timeline seamlessly; beyond it the timeline follows the block's own stamp.
 * Default 50. 0 on success. */
int shm_writer_set_audio_threshold(shm_writer_t* writer, int threshold);

/* Takes a free frame slot (one no reader holds) and fills the plane pointers
 * and strides; width and height are left as the caller set them.
 * 0 on success, 1 when every slot is held, negative on error. */
int shm_writer_open_video_buffer(shm_writer_t* writer, shm_video_buffer_t* buffer);
/* Commits the frame with buffer->timestamp. 0 on success. */
int shm_writer_close_video_buffer(shm_writer_t* writer, shm_video_buffer_t* buffer);
/* Gives the slot back unpublished. 0 on success. */
int shm_writer_cancel_video_buffer(shm_writer_t* writer, shm_video_buffer_t* buffer);

/* Appends `frames` interleaved stereo S16 frames stamped `timestamp`
 * (time of the first frame). 0 on success, negative on error. */
int shm_writer_write_audio_buffer(shm_writer_t* writer, const void* samples, int frames, int64_t timestamp);

/* Withdraws the channel (readers see it not ready). */
void shm_writer_close(shm_writer_t* writer);
/* Closes and frees; NULL is accepted. */
void shm_writer_destroy(shm_writer_t* writer);

/* ---- reader ---- */

/* A handle on the channel, or NULL when it does not exist, is not ready, is
 * malformed or admits no more readers. When the object itself cannot be
 * opened, errno says why (ENOENT: no such channel, EACCES: not allowed). */
shm_reader_t* shm_reader_open(const char* name);
/* Releases every frame the handle still holds; NULL is accepted. */
void shm_reader_close(shm_reader_t* reader);

/* Non-zero while the channel this handle opened is still the live one. */
int shm_reader_is_ready(shm_reader_t* reader);
/* 0 on success (format->valid tells whether the channel is usable). */
int shm_reader_get_format(shm_reader_t* reader, shm_reader_format_t* format);
/* The frame rate this reader wants; 0 in either part: no particular rate. */
int shm_reader_set_fps(shm_reader_t* reader, unsigned numerator, unsigned denominator);

/* Locks one committed frame: the newest, or the one nearest
 * buffer->timestamp. Fills the record (width/height 0 and null planes when
 * no frame was locked). 0 on success. The frame stays readable and is never
 * reused until shm_reader_unlock_video with the same record. */
int shm_reader_lock_video(shm_reader_t* reader, shm_video_buffer_t* buffer, shm_video_lookup_mode_t mode);
int shm_reader_unlock_video(shm_reader_t* reader, shm_video_buffer_t* buffer);

int shm_reader_get_video_status(shm_reader_t* reader, shm_video_status_t* status);
/* Timestamps of the committed frames held, ascending, at most `count`
 * (the newest when there are more); returns how many, negative on error. */
int shm_reader_get_video_timestamps(shm_reader_t* reader, int64_t* timestamps, int count);

/* The channel carries one audio stream; selectors 0..3 all address it.
 * 0 on success, negative when there is no audio. */
int shm_reader_get_audio_status(shm_reader_t* reader, int selector, shm_audio_status_t* status);
/* Copies audio starting at `timestamp` as up to `count` items of
 * `item_frames` frames each and returns how many whole items were copied
 * (negative on error). (frames, 1) copies what is there, up to `frames`,
 * starting at the oldest held audio when the timestamp is older;
 * (1, frames) succeeds with 1 only when all the frames from the timestamp
 * are held. */
long shm_reader_query_audio(shm_reader_t* reader, int selector, void* buffer, unsigned long count,
                            unsigned long item_frames, int64_t timestamp);

#ifdef __cplusplus
}
#endif

#endif
