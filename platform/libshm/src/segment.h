// Layout of one channel's shared-memory segment, and helpers both sides use.
//
// [header page][frame descriptors][reader table][lock counts][audio index]
// [audio samples, page aligned][frame slots, each page aligned]
//
// Geometry is written once before the state turns ready and never changes;
// a new format is a new segment. Everything that changes afterwards is an
// atomic. Readers copy the geometry once and validate the copy against the
// mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "libshm.h"

namespace shmseg {

constexpr uint64_t kMagic = 0x314d485356524f4dULL; // "MORVSHM1"
constexpr uint32_t kVersion = 2;
constexpr size_t kPage = 4096;

enum State : uint32_t { StateInit = 0, StateReady = 1, StateClosed = 2 };

// Frame slot tag: frame number << 2 | slot state.
enum SlotState : uint64_t { SlotEmpty = 0, SlotWriting = 1, SlotCommitted = 2 };
inline uint64_t tag_state(uint64_t tag) { return tag & 3; }
inline uint64_t tag_number(uint64_t tag) { return tag >> 2; }
inline uint64_t make_tag(uint64_t number, uint64_t state) { return number << 2 | state; }

// Limits of what a writer creates and a reader accepts.
constexpr int kMaxDimension = 16384;
constexpr int kMinQueue = 2, kMaxQueue = 256;
constexpr int kMinReaders = 1, kMaxReaders = 64;
constexpr int kMinAudioTenths = 1, kMaxAudioTenths = 600;
constexpr int kMinRate = 1000, kMaxRate = 384000;
constexpr uint32_t kAudioIndexCapacity = 4096;
constexpr int kBytesPerAudioFrame = 2 * SHM_AUDIO_CHANNELS;

struct FrameDesc {
    std::atomic<uint64_t> tag;
    std::atomic<int64_t> timestamp;
};

struct ReaderEntry {
    // 0 free, > 0 owner pid, < 0 being claimed or reclaimed.
    std::atomic<int32_t> pid;
    std::atomic<uint32_t> fps_num;
    std::atomic<uint32_t> fps_den;
    std::atomic<uint32_t> asked;
    std::atomic<uint64_t> start_time;
    uint64_t reserved;
};

struct AudioBlock {
    std::atomic<int64_t> timestamp; // time of the block's first frame
    std::atomic<uint64_t> position; // absolute frame position in the ring
    std::atomic<uint64_t> frames;
};

// The part of the header written once, before the state turns ready. A
// reader copies it once (copy_geometry), validates the copy and uses only the
// copy: the writer, or anyone else mapping the segment, may change the shared
// bytes at any moment.
struct Geometry {
    uint64_t magic;
    uint32_t version;
    uint32_t header_size;
    int32_t writer_pid;
    int32_t pad0;
    uint64_t total_size;

    int32_t has_video;
    int32_t width;
    int32_t height;
    int32_t pixel_format;
    uint32_t queue_length;
    uint32_t max_readers;
    uint64_t descs_offset;
    uint64_t readers_offset;
    uint64_t locks_offset;
    uint64_t slots_offset;
    uint64_t slot_size;
    uint64_t plane_offset[3];
    int32_t plane_stride[3];

    int32_t has_audio;
    int32_t sample_rate;
    int32_t channels;
    uint32_t audio_capacity; // frames
    uint32_t index_capacity;
    uint64_t audio_offset;
    uint64_t index_offset;
};

struct Header : Geometry {
    std::atomic<uint32_t> state;

    alignas(64) std::atomic<uint64_t> frames_committed;
    std::atomic<int64_t> frame_interval;
    std::atomic<int64_t> interval_jitter;
    std::atomic<int64_t> last_access;
    std::atomic<uint32_t> reader_generation;

    // Audio seqlock: odd while the writer changes the ring.
    alignas(64) std::atomic<uint32_t> audio_seq;
    std::atomic<uint64_t> audio_write_pos;
    std::atomic<uint64_t> index_first;
    std::atomic<uint64_t> index_end;
};

static_assert(sizeof(Geometry) % 8 == 0 && alignof(Geometry) == 8, "geometry is copied in words");
static_assert(std::is_trivially_copyable<Geometry>::value, "geometry is copied in words");

// One read of every geometry word, so no value can change between a check
// and a use of the copy.
inline Geometry copy_geometry(const Header* h)
{
    typedef uint64_t __attribute__((may_alias)) Word;
    const Word* src = reinterpret_cast<const Word*>(static_cast<const Geometry*>(h));
    Word words[sizeof(Geometry) / 8];
    for (size_t i = 0; i < sizeof(Geometry) / 8; i++)
        words[i] = __atomic_load_n(src + i, __ATOMIC_RELAXED);
    Geometry g;
    memcpy(&g, words, sizeof g);
    return g;
}

static_assert(sizeof(Header) <= kPage, "header must fit its page");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "shared atomics must be lock-free");
static_assert(sizeof(shm_video_buffer_t) == 64, "video record layout");
static_assert(sizeof(shm_reader_format_t) == 40, "format record layout");
static_assert(sizeof(shm_video_status_t) == 56, "video status layout");
static_assert(sizeof(shm_audio_status_t) == 56, "audio status layout");
static_assert(offsetof(shm_video_status_t, frame_interval) == 24, "video status layout");
static_assert(offsetof(shm_video_status_t, interval_jitter) == 32, "video status layout");
static_assert(offsetof(shm_audio_status_t, frames) == 4, "audio status layout");
static_assert(offsetof(shm_audio_status_t, oldest_timestamp) == 16, "audio status layout");
static_assert(offsetof(shm_audio_status_t, newest_timestamp) == 24, "audio status layout");

// Offsets and sizes of a segment for one format.
struct Layout {
    int width = 0, height = 0;
    uint32_t queue = 0, readers = 0;
    int rate = 0;
    uint32_t audio_capacity = 0;
    uint64_t descs = 0, reader_table = 0, locks = 0, index = 0, audio = 0, slots = 0;
    uint64_t slot_size = 0;
    uint64_t plane_offset[3] = {0, 0, 0};
    int32_t plane_stride[3] = {0, 0, 0};
    uint64_t total = 0;
};

// The layout for a format; false when it overflows.
bool compute_layout(int width, int height, int queue, int readers, int rate, int audio_tenths, Layout* out);

// Checks a reader's copy of the geometry of a mapping of `size` bytes; logs
// why it refuses.
bool validate_geometry(const Geometry& g, uint64_t size, const char* name);

void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
enum { LogError = 1, LogWarning = 2, LogInfo = 3, LogDebug = 4 };

bool valid_name(const char* name);
std::string object_name(const char* name);

int64_t wall_us();
int64_t mono_ms();

// Start time of a process in clock ticks since boot, 0 when unknown.
uint64_t process_start_time(int pid);
bool process_alive(int pid, uint64_t start_time);

// Frees table entries of reader processes that died, with their frame locks.
// Returns how many were freed.
int reclaim_dead_readers(Header* h, ReaderEntry* readers, std::atomic<uint32_t>* locks, uint32_t queue,
                         uint32_t max_readers);

inline void note_access(Header* h) { h->last_access.store(wall_us(), std::memory_order_relaxed); }

} // namespace shmseg
