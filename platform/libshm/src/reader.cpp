// Reader side: maps one segment, registers in its reader table and locks
// frames in place. The geometry is copied once, validated, and only the copy
// is used; values that keep changing in the segment are read once per use and
// bounded before use.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "segment.h"

using namespace shmseg;

// State of one reader handle. The descs, readers, locks, slots, index and audio pointers all point
// into map, so they die with the munmap in shm_reader_close, as do the plane pointers handed out
// in frame records.
struct shm_reader {
    std::string name;
    uint8_t* map = nullptr;
    size_t size = 0;
    // Points at the start of map. The state, counters and audio positions behind it change while
    // we read, unlike the copied fields below.
    Header* hdr = nullptr;

    // Validated copies of the geometry.
    bool has_video = false;
    bool has_audio = false;
    int width = 0, height = 0;
    // Both are also the dimensions of the locks table, so they must stay as copied at open.
    uint32_t queue = 0, max_readers = 0;
    uint64_t slot_size = 0;
    uint64_t plane_offset[3] = {0, 0, 0};
    int32_t stride[3] = {0, 0, 0};
    int rate = 0;
    // Counted in audio frames, not bytes; 0 without audio, so code that divides by it must first
    // check has_audio.
    uint64_t capacity = 0;
    uint64_t index_capacity = 0;
    int writer_pid = 0;

    FrameDesc* descs = nullptr;
    ReaderEntry* readers = nullptr;
    std::atomic<uint32_t>* locks = nullptr;
    // Null without video; slot_of and shm_reader_lock_video depend on their callers or themselves
    // having checked has_video.
    uint8_t* slots = nullptr;
    AudioBlock* index = nullptr;
    uint8_t* audio = nullptr;

    uint32_t slot = 0; // our reader table entry
    int32_t pid = 0;
    // Our own count per frame slot: the shared one is only trusted as far as we wrote it.
    std::unique_ptr<std::atomic<uint32_t>[]> held;

    // The locks table has a row per frame slot and a column per reader entry. With max_readers 8
    // and our entry 2, frame slot 3 uses element 3 * 8 + 2 = 26. The product is taken in 64 bits
    // so that it cannot wrap.
    std::atomic<uint32_t>& lock_count(uint32_t s) { return locks[uint64_t(s) * max_readers + slot]; }
};

namespace {

// Bounds the retries when the writer keeps taking the chosen slot; after that the caller gets
// -EAGAIN instead of spinning.
constexpr int kLockAttempts = 16;
// Bounds the seqlock retries. A try that finds a write in progress counts as well, so a writer
// that died in the middle of a write cannot hang a reader.
constexpr int kSeqlockAttempts = 100;

// The acquire load keeps later reads of the segment from moving ahead of the state check. It does
// not tell whether the writer process still lives; shm_reader_is_ready adds that.
bool ready(const shm_reader* r) { return r->hdr->state.load(std::memory_order_acquire) == StateReady; }

// Claims a free reader table entry for this process. When the first pass finds none, entries of
// dead readers are reclaimed and the table is scanned once more. Needs pid, readers, locks, queue
// and max_readers to be set in the handle.
bool register_reader(shm_reader* r)
{
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < r->max_readers; i++) {
            ReaderEntry& e = r->readers[i];
            int32_t expected = 0;
            // Pid 0 marks a free entry. The compare-exchange lets exactly one of several readers
            // starting together win it; the others move on to the next entry.
            if (e.pid.compare_exchange_strong(expected, r->pid)) {
                e.fps_num.store(0);
                e.fps_den.store(0);
                e.asked.store(0);
                e.start_time.store(process_start_time(r->pid));
                // A previous owner's counts are stale once its entry is free.
                for (uint32_t s = 0; s < r->queue; s++)
                    r->locks[uint64_t(s) * r->max_readers + i].store(0);
                // From here on lock_count addresses our own column, so no frame may be locked
                // before this.
                r->slot = i;
                r->hdr->reader_generation.fetch_add(1);
                return true;
            }
        }
        // Nothing reclaimed means a second scan has no new entry to find.
        if (reclaim_dead_readers(r->hdr, r->readers, r->locks, r->queue, r->max_readers) == 0)
            break;
    }
    return false;
}

// Maps a record's first plane pointer back to its frame slot, or -1 when it is not exactly the
// start of a slot's plane 0. With a slot size of 1000, an offset of 2000 gives slot 2, while 2500
// is refused. The caller must have checked has_video.
int slot_of(const shm_reader* r, const shm_video_buffer_t* buffer)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(buffer->data[0]);
    uintptr_t base = reinterpret_cast<uintptr_t>(r->slots) + r->plane_offset[0];
    if (p < base)
        return -1;
    uint64_t diff = p - base;
    if (diff % r->slot_size != 0 || diff / r->slot_size >= r->queue)
        return -1;
    return int(diff / r->slot_size);
}

// Zeroes the record but keeps the timestamp, which is an input: shm_reader_lock_video reads the
// wanted time from it after this call.
void clear_record(shm_video_buffer_t* buffer)
{
    int64_t wanted = buffer->timestamp;
    memset(buffer, 0, sizeof *buffer);
    buffer->timestamp = wanted;
}

// Subtracts as unsigned, since the gap between two int64_t values may not fit in one: INT64_MAX
// and INT64_MIN are 2^64 - 1 apart.
uint64_t distance(int64_t a, int64_t b) { return a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a); }

int64_t saturate(__int128 v)
{
    if (v > INT64_MAX)
        return INT64_MAX;
    if (v < INT64_MIN)
        return INT64_MIN;
    return int64_t(v);
}

// ---- audio: everything below runs inside one seqlock read section ----

struct AudioBlockView {
    int64_t ts;
    uint64_t pos;
    uint64_t frames;
};

// Snapshot of what the ring holds. Positions count frames from the start and are not wrapped;
// copy_frames reduces them modulo the capacity. Held audio is [oldest_pos, write_pos), and when
// empty is true the block range and timestamps are not filled in.
struct AudioView {
    uint64_t write_pos = 0;
    uint64_t oldest_pos = 0;
    uint64_t lo = 0, end = 0; // live blocks [lo, end)
    int64_t oldest_ts = 0, newest_ts = 0;
    bool empty = true;
};

// Block numbers keep counting up too; the modulo finds the entry, so only the last index_capacity
// blocks can be looked up.
AudioBlockView block(const shm_reader* r, uint64_t i)
{
    const AudioBlock& b = r->index[i % r->index_capacity];
    return {b.timestamp.load(std::memory_order_relaxed), b.position.load(std::memory_order_relaxed),
            b.frames.load(std::memory_order_relaxed)};
}

// Truncates to whole microseconds, which us_to_frames rounds back: at 48000 Hz one frame gives 20
// us, and 20 us gives one frame again.
int64_t frames_to_us(const shm_reader* r, __int128 frames) { return saturate(frames * 1000000 / r->rate); }

// Rounds to the nearest frame, half away from zero, because integer division alone would cut
// towards zero. At 48000 Hz 10 us gives 0 frames, 11 us gives 1 and -11 us gives -1.
__int128 us_to_frames(const shm_reader* r, __int128 us)
{
    __int128 scaled = us * r->rate;
    return (scaled + (scaled >= 0 ? 500000 : -500000)) / 1000000;
}

// Works out which blocks and frames are still held. The writer may be changing the fields
// meanwhile, so every value is bounded here and the result counts only after the caller's sequence
// check.
AudioView audio_view(const shm_reader* r)
{
    AudioView v;
    const Header* h = r->hdr;
    v.write_pos = h->audio_write_pos.load(std::memory_order_relaxed);
    uint64_t first = h->index_first.load(std::memory_order_relaxed);
    uint64_t end = h->index_end.load(std::memory_order_relaxed);
    if (end <= first)
        return v;
    // Older entries have been overwritten in the index ring, so only the last index_capacity
    // blocks are looked at.
    if (end - first > r->index_capacity)
        first = end - r->index_capacity;
    // The lowest position still in the sample ring: with capacity 48000 and 50000 frames written,
    // frames before 2000 are gone.
    uint64_t avail = v.write_pos > r->capacity ? v.write_pos - r->capacity : 0;
    // First block not wholly overwritten (positions ascend).
    uint64_t a = first, b = end;
    while (a < b) {
        uint64_t m = a + (b - a) / 2;
        AudioBlockView bm = block(r, m);
        // A block is gone when its end is at or before avail. With avail 2000, a block at 1500 of
        // 400 frames ends at 1900 and is skipped; one at 1900 of 400 frames ends at 2300 and is
        // kept. The 128-bit sum cannot wrap on a half-written entry.
        if (__int128(bm.pos) + bm.frames <= avail)
            a = m + 1;
        else
            b = m;
    }
    if (a == end)
        return v;
    AudioBlockView oldest = block(r, a);
    // The oldest block may be partly overwritten, so the held audio starts at the later of its
    // start and avail.
    v.oldest_pos = std::max(oldest.pos, avail);
    if (v.oldest_pos >= v.write_pos)
        return v;
    AudioBlockView newest = block(r, end - 1);
    v.lo = a;
    v.end = end;
    // Moves the block's stamp forward by its lost part: 100 lost frames at 48000 Hz add 2083 us.
    v.oldest_ts = saturate(__int128(oldest.ts) + frames_to_us(r, __int128(v.oldest_pos) - oldest.pos));
    // The end time comes from the newest block's own stamp and length. The bound on frames limits
    // what a half-written entry can contribute.
    v.newest_ts = saturate(__int128(newest.ts) + frames_to_us(r, std::min<uint64_t>(newest.frames, 4 * r->capacity)));
    v.empty = false;
    return v;
}

// Ring position of time t; may lie before the oldest held frame.
__int128 position_at(const shm_reader* r, const AudioView& v, int64_t t)
{
    AudioBlockView b = block(r, v.lo);
    // Extrapolates backwards from the first block. The result can even be negative, hence the
    // signed 128-bit type.
    if (t < b.ts)
        return __int128(b.pos) + us_to_frames(r, __int128(t) - b.ts);
    uint64_t a = v.lo, e = v.end;
    // Keeps block a at or before t and block e, if there is one, after t, so it ends on the last
    // block that had started by then.
    while (e - a > 1) {
        uint64_t m = a + (e - a) / 2;
        if (block(r, m).ts <= t)
            a = m;
        else
            e = m;
    }
    b = block(r, a);
    // A time past the end of the block, in a gap or after the newest audio, maps to the block's
    // end and not to frames that carry another stamp.
    __int128 offset = std::min<__int128>(us_to_frames(r, __int128(t) - b.ts), b.frames);
    return __int128(b.pos) + offset;
}

// Copies n frames in one or two pieces. With capacity 48000, position 95000 and n 2000, the offset
// is 47000: 1000 frames come from the end of the ring and 1000 from its start. n must not exceed
// the capacity.
void copy_frames(const shm_reader* r, void* out, uint64_t pos, uint64_t n)
{
    uint64_t off = pos % r->capacity;
    uint64_t first = std::min(n, r->capacity - off);
    uint8_t* dst = static_cast<uint8_t*>(out);
    memcpy(dst, r->audio + off * kBytesPerAudioFrame, first * kBytesPerAudioFrame);
    if (first < n)
        memcpy(dst + first * kBytesPerAudioFrame, r->audio, (n - first) * kBytesPerAudioFrame);
}

bool valid_selector(int selector) { return selector >= 0 && selector <= 3; }

} // namespace

extern "C" {

shm_reader_t* shm_reader_open(const char* name)
{
    if (!valid_name(name)) {
        log(LogError, "shm: invalid channel name\n");
        return nullptr;
    }
    std::string object = object_name(name);
    // Opened for writing as well, because readers store their table entry, lock counts and access
    // marks in the segment.
    int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        // errno tells the caller whether waiting can help (ENOENT) or not (EACCES).
        const int err = errno;
        log(LogDebug, "shm: cannot open channel %s: %s\n", name, strerror(err));
        // The log callback may have changed errno, so it is put back for the caller.
        errno = err;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < off_t(kPage)) {
        // The writer is still sizing it.
        log(LogDebug, "shm: channel %s is not ready\n", name);
        close(fd);
        return nullptr;
    }
    if (uint64_t(st.st_size) > (uint64_t(1) << 40)) {
        log(LogError, "shm: channel %s has a bad size\n", name);
        close(fd);
        return nullptr;
    }
    size_t size = size_t(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (map == MAP_FAILED) {
        log(LogError, "shm: cannot map channel %s: %s\n", name, strerror(errno));
        return nullptr;
    }
    auto* h = static_cast<Header*>(map);
    // Checked before the geometry is copied, since the fields mean nothing until the channel is
    // ready.
    if (h->state.load(std::memory_order_acquire) != StateReady) {
        log(LogDebug, "shm: channel %s is not ready\n", name);
        munmap(map, size);
        return nullptr;
    }
    const Geometry g = copy_geometry(h);
    if (!validate_geometry(g, size, name)) {
        munmap(map, size);
        return nullptr;
    }
    if (!process_alive(g.writer_pid, 0)) {
        // Left behind by a writer that crashed: its frames will never change.
        log(LogDebug, "shm: channel %s has no writer\n", name);
        munmap(map, size);
        return nullptr;
    }

    auto* r = new shm_reader;
    r->name = name;
    r->map = static_cast<uint8_t*>(map);
    r->size = size;
    r->hdr = h;
    r->has_video = g.has_video;
    r->has_audio = g.has_audio;
    r->width = g.has_video ? g.width : 0;
    r->height = g.has_video ? g.height : 0;
    r->queue = g.queue_length;
    r->max_readers = g.max_readers;
    r->slot_size = g.slot_size;
    for (int i = 0; i < 3; i++) {
        r->plane_offset[i] = g.plane_offset[i];
        r->stride[i] = g.plane_stride[i];
    }
    r->rate = g.has_audio ? g.sample_rate : 0;
    r->capacity = g.has_audio ? g.audio_capacity : 0;
    r->index_capacity = g.has_audio ? g.index_capacity : 0;
    r->writer_pid = g.writer_pid;
    r->descs = reinterpret_cast<FrameDesc*>(r->map + g.descs_offset);
    r->readers = reinterpret_cast<ReaderEntry*>(r->map + g.readers_offset);
    r->locks = reinterpret_cast<std::atomic<uint32_t>*>(r->map + g.locks_offset);
    r->slots = r->has_video ? r->map + g.slots_offset : nullptr;
    r->index = r->has_audio ? reinterpret_cast<AudioBlock*>(r->map + g.index_offset) : nullptr;
    r->audio = r->has_audio ? r->map + g.audio_offset : nullptr;
    r->pid = int32_t(getpid());
    // The trailing parentheses zero the counts, which shm_reader_unlock_video relies on to refuse
    // frames never locked here.
    r->held.reset(new std::atomic<uint32_t>[r->queue > 0 ? r->queue : 1]());

    // Comes after all fields are filled in, as registering uses the handle's table pointers, sizes
    // and pid.
    if (!register_reader(r)) {
        log(LogWarning, "shm: channel %s admits no more readers\n", name);
        munmap(map, size);
        delete r;
        return nullptr;
    }
    note_access(h);
    log(LogDebug, "shm: reader attached to channel %s\n", name);
    return r;
}

// Frame locks are given back first, then the table entry, then the mapping. Once the entry is
// free, another reader may claim it and zero the same lock counts, so that order must stay.
void shm_reader_close(shm_reader_t* r)
{
    if (!r)
        return;
    for (uint32_t s = 0; s < r->queue; s++) {
        // Takes our count and zeroes it in one step; a frame locked twice through this handle has
        // 2 subtracted from the shared count.
        uint32_t n = r->held[s].exchange(0);
        if (n)
            r->lock_count(s).fetch_sub(n);
    }
    ReaderEntry& e = r->readers[r->slot];
    // Only an entry still carrying our pid is cleared, so one that has passed to another process
    // is left alone.
    if (e.pid.load() == r->pid) {
        e.fps_num.store(0);
        e.fps_den.store(0);
        e.asked.store(0);
        e.start_time.store(0);
        // Stored last, as this frees the entry; clearing the other fields afterwards could wipe
        // what a new owner had just set.
        e.pid.store(0);
        r->hdr->reader_generation.fetch_add(1);
    }
    munmap(r->map, r->size);
    delete r;
}

// Also checks the writer process, because a writer that crashed leaves the state at ready.
int shm_reader_is_ready(shm_reader_t* r)
{
    if (!r)
        return 0;
    return ready(r) && process_alive(r->writer_pid, 0);
}

int shm_reader_get_format(shm_reader_t* r, shm_reader_format_t* format)
{
    if (!format)
        return -EINVAL;
    memset(format, 0, sizeof *format);
    if (!r)
        return -EINVAL;
    // Only this field is live. The rest is the geometry copied at open and stays the same after
    // the channel is withdrawn.
    format->valid = ready(r);
    format->has_video = r->has_video;
    format->width = r->width;
    format->height = r->height;
    format->timestamp_count = int32_t(r->queue);
    format->has_audio = r->has_audio;
    format->sample_rate = r->rate;
    format->channels = r->has_audio ? SHM_AUDIO_CHANNELS : 0;
    format->pixel_format = SHM_PIXEL_FORMAT_I420;
    return 0;
}

int shm_reader_set_fps(shm_reader_t* r, unsigned numerator, unsigned denominator)
{
    if (!r)
        return -EINVAL;
    ReaderEntry& e = r->readers[r->slot];
    // 30000/1001 counts as a request, while 0/1 or 30/0 means no particular rate.
    uint32_t asked = numerator != 0 && denominator != 0;
    // The generation moves only on a real change, so a reader may repeat the same rate without
    // signalling the writer each time.
    if (e.fps_num.load() != numerator || e.fps_den.load() != denominator || e.asked.load() != asked) {
        e.fps_num.store(numerator);
        e.fps_den.store(denominator);
        e.asked.store(asked);
        r->hdr->reader_generation.fetch_add(1);
    }
    note_access(r->hdr);
    return 0;
}

// Picks a slot, raises our lock count on it, then confirms that the slot still holds the same
// frame. Each successful call needs its own unlock, even when two calls return the same frame.
int shm_reader_lock_video(shm_reader_t* r, shm_video_buffer_t* buffer, shm_video_lookup_mode_t mode)
{
    if (!buffer)
        return -EINVAL;
    // Done before the other checks so that every later failure leaves null planes, which
    // shm_reader_unlock_video refuses.
    clear_record(buffer);
    if (!r || (mode != SHM_VIDEO_LOOKUP_NEAREST && mode != SHM_VIDEO_LOOKUP_NEWEST))
        return -EINVAL;
    if (!r->has_video || !ready(r))
        return -ENODATA;
    note_access(r->hdr);
    const int64_t wanted = buffer->timestamp;

    for (int attempt = 0; attempt < kLockAttempts; attempt++) {
        // Each slot's tag and timestamp are read once; the tag is read again
        // after locking only to see whether the writer took the slot meanwhile.
        int best = -1;
        uint64_t best_tag = 0, best_distance = 0;
        int64_t best_ts = 0;
        for (uint32_t s = 0; s < r->queue; s++) {
            uint64_t tag = r->descs[s].tag.load(std::memory_order_acquire);
            if (tag_state(tag) != SlotCommitted)
                continue;
            int64_t ts = r->descs[s].timestamp.load(std::memory_order_relaxed);
            // In newest mode all distances are 0, so the tie rule below decides by tag number
            // alone and timestamps play no part.
            uint64_t d = mode == SHM_VIDEO_LOOKUP_NEWEST ? 0 : distance(ts, wanted);
            // Nearest first, the newer frame on a tie.
            if (best < 0 || d < best_distance || (d == best_distance && tag_number(tag) > tag_number(best_tag))) {
                best = int(s);
                best_tag = tag;
                best_distance = d;
                best_ts = ts;
            }
        }
        if (best < 0)
            return -EAGAIN;
        std::atomic<uint32_t>& count = r->lock_count(uint32_t(best));
        // The count must be raised before the tag is read again. The other way round, the writer
        // could take the slot between the check and the lock, and the caller would hold a frame
        // being overwritten.
        count.fetch_add(1, std::memory_order_seq_cst);
        if (r->descs[best].tag.load(std::memory_order_seq_cst) != best_tag) {
            // The writer took the slot meanwhile; choose again.
            count.fetch_sub(1, std::memory_order_seq_cst);
            continue;
        }
        // Counted only after the tag check, so held never includes the attempts undone above.
        r->held[best].fetch_add(1);
        uint8_t* slot = r->slots + uint64_t(best) * r->slot_size;
        buffer->width = r->width;
        buffer->height = r->height;
        buffer->timestamp = best_ts;
        for (int i = 0; i < 3; i++) {
            buffer->data[i] = slot + r->plane_offset[i];
            buffer->linesize[i] = r->stride[i];
        }
        return 0;
    }
    return -EAGAIN;
}

int shm_reader_unlock_video(shm_reader_t* r, shm_video_buffer_t* buffer)
{
    if (!r || !buffer || !buffer->data[0] || !r->has_video)
        return -EINVAL;
    int s = slot_of(r, buffer);
    if (s < 0)
        return -EINVAL;
    // Lowers our own count first, and never below 0, even when two threads unlock together: with a
    // count of 1 one succeeds and the other gets -EINVAL. A repeated unlock thus cannot disturb
    // the shared count.
    uint32_t n = r->held[s].load();
    do {
        if (n == 0)
            return -EINVAL; // not locked through this handle
    } while (!r->held[s].compare_exchange_weak(n, n - 1));
    // Release order keeps the caller's reads of the frame from moving past the point where the
    // slot may be reused.
    r->lock_count(uint32_t(s)).fetch_sub(1, std::memory_order_release);
    return 0;
}

// Scans the slots without locking them, so the figures are a close picture and not one instant.
// When the channel is no longer ready the call still succeeds, with valid at 0.
int shm_reader_get_video_status(shm_reader_t* r, shm_video_status_t* status)
{
    if (!status)
        return -EINVAL;
    memset(status, 0, sizeof *status);
    if (!r)
        return -EINVAL;
    if (!r->has_video)
        return -ENODATA;
    note_access(r->hdr);
    int64_t newest = 0, oldest = 0;
    int count = 0;
    for (uint32_t s = 0; s < r->queue; s++) {
        uint64_t tag = r->descs[s].tag.load(std::memory_order_acquire);
        int64_t ts = r->descs[s].timestamp.load(std::memory_order_relaxed);
        // Reading the tag on both sides of the timestamp rejects a slot that changed hands in
        // between, whose timestamp could belong to another frame.
        if (tag_state(tag) != SlotCommitted || r->descs[s].tag.load(std::memory_order_acquire) != tag)
            continue;
        if (count == 0 || ts > newest)
            newest = ts;
        if (count == 0 || ts < oldest)
            oldest = ts;
        count++;
    }
    int64_t interval = r->hdr->frame_interval.load(std::memory_order_relaxed);
    uint64_t committed = r->hdr->frames_committed.load(std::memory_order_acquire);
    status->frame_count = count;
    status->newest_timestamp = newest;
    status->oldest_timestamp = oldest;
    status->frame_interval = std::max<int64_t>(interval, 0);
    status->interval_jitter = std::max<int64_t>(r->hdr->interval_jitter.load(std::memory_order_relaxed), 0);
    status->frames_committed = int64_t(std::min<uint64_t>(committed, INT64_MAX));
    status->queue_length = int32_t(r->queue);
    // An interval needs two frames, so with fewer than two commits the channel has no usable
    // timing yet.
    status->valid = committed >= 2 && interval > 0 && ready(r);
    return 0;
}

int shm_reader_get_video_timestamps(shm_reader_t* r, int64_t* timestamps, int count)
{
    if (!r || (count > 0 && !timestamps))
        return -EINVAL;
    if (!r->has_video || count <= 0)
        return 0;
    note_access(r->hdr);
    // One place for each possible slot, so this relies on the queue length staying within
    // kMaxQueue.
    int64_t found[kMaxQueue];
    int n = 0;
    for (uint32_t s = 0; s < r->queue; s++) {
        uint64_t tag = r->descs[s].tag.load(std::memory_order_acquire);
        int64_t ts = r->descs[s].timestamp.load(std::memory_order_relaxed);
        if (tag_state(tag) == SlotCommitted && r->descs[s].tag.load(std::memory_order_acquire) == tag)
            found[n++] = ts;
    }
    // Slots are reused in no particular time order, so the timestamps have to be sorted.
    std::sort(found, found + n);
    // Skips the oldest when there are too many: 8 found with room for 3 starts at index 5 and
    // returns the three newest.
    int from = n > count ? n - count : 0;
    std::copy(found + from, found + n, timestamps);
    return n - from;
}

int shm_reader_get_audio_status(shm_reader_t* r, int selector, shm_audio_status_t* status)
{
    if (!status)
        return -EINVAL;
    memset(status, 0, sizeof *status);
    if (!r || !valid_selector(selector))
        return -EINVAL;
    if (!r->has_audio)
        return -ENODATA;
    note_access(r->hdr);
    for (int attempt = 0; attempt < kSeqlockAttempts; attempt++) {
        uint32_t s1 = r->hdr->audio_seq.load(std::memory_order_acquire);
        // An odd sequence number means a write is in progress; yielding lets the writer finish.
        if (s1 & 1) {
            sched_yield();
            continue;
        }
        AudioView v = audio_view(r);
        // Keeps the relaxed loads above from moving past the second read of the sequence, which
        // would make the check worthless.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (r->hdr->audio_seq.load(std::memory_order_relaxed) != s1)
            continue;
        status->valid = 1;
        status->sample_rate = r->rate;
        status->channels = SHM_AUDIO_CHANNELS;
        status->capacity = uint32_t(r->capacity);
        status->frames_written = int64_t(std::min<uint64_t>(v.write_pos, INT64_MAX));
        // An empty ring is still a success: valid is 1, with 0 frames and zero timestamps.
        if (!v.empty) {
            status->frames = uint32_t(std::min<uint64_t>(v.write_pos - v.oldest_pos, r->capacity));
            status->oldest_timestamp = v.oldest_ts;
            status->newest_timestamp = v.newest_ts;
        }
        return 0;
    }
    return -EAGAIN;
}

// Turns the timestamp into a ring position, copies whole items from there and accepts the copy
// only if audio_seq did not move. A retry overwrites the buffer, so after -EAGAIN its contents
// mean nothing.
long shm_reader_query_audio(shm_reader_t* r, int selector, void* buffer, unsigned long count,
                            unsigned long item_frames, int64_t timestamp)
{
    if (!r || !valid_selector(selector) || (!buffer && count > 0 && item_frames > 0))
        return -EINVAL;
    if (!r->has_audio)
        return -ENODATA;
    if (count == 0 || item_frames == 0)
        return 0;
    note_access(r->hdr);
    // An item longer than the ring can never be held whole. This also makes the quotient below at
    // least 1.
    if (item_frames > r->capacity)
        return 0;
    const uint64_t per = item_frames;
    // Limits the copy to one ring length: capacity 48000 and items of 1024 frames allow 46 items.
    const uint64_t max_items = std::min<uint64_t>(count, r->capacity / per);

    for (int attempt = 0; attempt < kSeqlockAttempts; attempt++) {
        uint32_t s1 = r->hdr->audio_seq.load(std::memory_order_acquire);
        if (s1 & 1) {
            sched_yield();
            continue;
        }
        long items = 0;
        AudioView v = audio_view(r);
        if (!v.empty) {
            __int128 p = position_at(r, v, timestamp);
            bool usable = true;
            if (p < __int128(v.oldest_pos)) {
                // Raw reads start at the oldest audio; whole blocks must start where asked
                // (one frame of rounding allowed).
                usable = per == 1 || __int128(v.oldest_pos) - p <= 1;
                p = v.oldest_pos;
            }
            // Rounding the timestamp can put a block one frame past the end of the audio; it is
            // then moved back by that frame. With 1000 frames written and items of 480, position
            // 521 would end at 1001, so 520 is used, provided that audio is still held.
            if (usable && per > 1 && p + per > v.write_pos && p + per - v.write_pos <= 1 &&
                v.write_pos >= per && v.write_pos - per >= v.oldest_pos)
                p = v.write_pos - per;
            // A time at or after the end of the held audio yields 0 items, not an error.
            if (usable && p < __int128(v.write_pos)) {
                uint64_t pos = uint64_t(p);
                // Rounds down to whole items; a partly available item is not copied.
                uint64_t n_items = std::min<uint64_t>(max_items, (v.write_pos - pos) / per);
                if (n_items > 0)
                    copy_frames(r, buffer, pos, n_items * per);
                items = long(n_items);
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (r->hdr->audio_seq.load(std::memory_order_relaxed) == s1)
            return items;
    }
    return -EAGAIN;
}

} // extern "C"
