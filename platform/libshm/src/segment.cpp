/*
 * Computes where each part of a channel's segment lies, checks a geometry copy against the mapped
 * size, and supplies naming, clock, logging and process-liveness helpers. The writer calls
 * compute_layout before it creates a segment. validate_geometry puts the same kinds of offsets and
 * counts through bounds checks. Dead readers are recognised from /proc by pid plus start time, and
 * reclaim_dead_readers uses that to clear their table entries and lock counts. The process-wide
 * state here is the log callback; the rest works on arguments and the shared atomics passed in.
 */
#include "segment.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<shm_log_callback_t> g_log_callback{nullptr};

// Divides rather than masks, so any nonzero align works: 5000 with 4096 gives 8192, while 8192
// stays 8192.
uint64_t align_up(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

// off + count * elem <= size without overflow, and off aligned.
bool region_fits(uint64_t off, uint64_t count, uint64_t elem, uint64_t align, uint64_t size)
{
    uint64_t bytes = 0, end = 0;
    // The first page belongs to the header, so no region may start inside it. A count of 0 still
    // needs an aligned offset within the segment.
    if (off % align != 0 || off < shmseg::kPage)
        return false;
    if (__builtin_mul_overflow(count, elem, &bytes) || __builtin_add_overflow(off, bytes, &end))
        return false;
    return end <= size;
}

} // namespace

// Null turns logging off. A thread already inside log() may still call the previous callback after
// this returns.
extern "C" void shm_set_log_callback(shm_log_callback_t callback)
{
    g_log_callback.store(callback);
}

namespace shmseg {

void log(int level, const char* format, ...)
{
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // it in between.
    shm_log_callback_t cb = g_log_callback.load();
    if (!cb)
        return;
    va_list args;
    va_start(args, format);
    cb(level, format, args);
    va_end(args);
}

bool valid_name(const char* name)
{
    if (!name || !*name)
        return false;
    // The scan stops one byte past the limit, which is enough to tell a name that is too long
    // without walking all of it.
    size_t len = strnlen(name, SHM_MAX_NAME_LENGTH + 1);
    if (len > SHM_MAX_NAME_LENGTH)
        return false;
    return !strchr(name, '/') && !strstr(name, "..");
}

std::string object_name(const char* name)
{
    return std::string("/morvane-shm-") + name;
}

// Realtime clock, so values compare across processes, but it can jump when the system time is set.
// Intervals use mono_ms instead.
int64_t wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// State letter and start time (clock ticks since boot) of a process; false when unreadable.
bool read_proc_stat(int pid, char* state, uint64_t* start_time)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    // One byte is held back for the terminator that the string functions below rely on.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The command name may hold blanks and parentheses; fields follow the last ')'.
    const char* p = strrchr(buf, ')');
    if (!p || sscanf(p + 1, " %c", state) != 1)
        return false;
    p++;
    // starttime is field 22; field 3 (state) is the first after ')'.
    for (int field = 3; field < 22; field++) {
        while (*p == ' ')
            p++;
        while (*p && *p != ' ')
            p++;
        if (!*p)
            return false;
    }
    unsigned long long value = 0;
    if (sscanf(p, " %llu", &value) != 1)
        return false;
    *start_time = value;
    return true;
}

} // namespace

// The 0 returned on failure matches process_alive, which skips the start time comparison when
// given 0.
uint64_t process_start_time(int pid)
{
    char state = 0;
    uint64_t start = 0;
    return read_proc_stat(pid, &state, &start) ? start : 0;
}

bool process_alive(int pid, uint64_t start_time)
{
    if (pid <= 0)
        return false;
    // Only ESRCH proves the pid is absent; EPERM, for instance, means the process exists but may
    // not be signalled.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    char state = 0;
    uint64_t start = 0;
    if (!read_proc_stat(pid, &state, &start))
        return true; // no /proc: the signal test is all we have
    // A zombie holds its pid until reaped but will never unlock; a different
    // start time means the pid was reused by a new process.
    if (state == 'Z' || state == 'X')
        return false;
    return start_time == 0 || start == start_time;
}

bool compute_layout(int width, int height, int queue, int readers, int rate, int audio_tenths, Layout* out)
{
    Layout l;
    bool video = width > 0 && height > 0;
    l.width = video ? width : 0;
    l.height = video ? height : 0;
    l.queue = video ? uint32_t(queue) : 0;
    l.readers = uint32_t(readers);
    l.rate = rate;
    // The length is in tenths of a second: 48000 Hz with 20 tenths gives 96000 frames.
    l.audio_capacity = rate > 0 ? uint32_t(uint64_t(rate) * uint64_t(audio_tenths) / 10) : 0;

    l.descs = kPage;
    l.reader_table = align_up(l.descs + uint64_t(l.queue) * sizeof(FrameDesc), 64);
    l.locks = align_up(l.reader_table + uint64_t(l.readers) * sizeof(ReaderEntry), 64);
    // The lock table has one row per slot and one counter per reader, so the count for slot s and
    // reader r is at s * readers + r.
    l.index = align_up(l.locks + uint64_t(l.queue) * l.readers * sizeof(uint32_t), 64);
    uint64_t index_bytes = rate > 0 ? uint64_t(kAudioIndexCapacity) * sizeof(AudioBlock) : 0;
    l.audio = align_up(l.index + index_bytes, kPage);
    l.slots = align_up(l.audio + uint64_t(l.audio_capacity) * kBytesPerAudioFrame, kPage);

    if (video) {
        // For 1920x1080 the planes start at 0, 2073600 and 2592000, and the picture needs 3110400
        // bytes. The slack makes that 3114304, which rounds up to a slot of 761 pages, 3117056
        // bytes.
        uint64_t w = uint64_t(width), h = uint64_t(height);
        l.plane_stride[0] = width;
        l.plane_stride[1] = l.plane_stride[2] = width / 2;
        // Planes back to back, as capture code writes one contiguous I420 picture.
        l.plane_offset[0] = 0;
        l.plane_offset[1] = w * h;
        l.plane_offset[2] = w * h + w * h / 4;
        uint64_t chroma_end = l.plane_offset[2] + uint64_t(width / 2) * ((h + 1) / 2);
        uint64_t need = std::max(w * h * 3 / 2, chroma_end);
        // Slack so a consumer rounding odd chroma sizes up stays inside the slot.
        l.slot_size = align_up(need + 2 * w + 64, kPage);
    }
    uint64_t slots_bytes = 0;
    // Without video both factors are 0, so the total is simply the slots offset, the end of the
    // audio area.
    if (__builtin_mul_overflow(uint64_t(l.queue), l.slot_size, &slots_bytes) ||
        __builtin_add_overflow(l.slots, slots_bytes, &l.total))
        return false;
    *out = l;
    return true;
}

// Counts are bounded before the regions sized by them are checked. Pass the private copy here and
// keep using that copy, since the shared bytes can still change.
bool validate_geometry(const Geometry& g, uint64_t size, const char* name)
{
    auto refuse = [name](const char* why) {
        log(LogError, "shm: channel %s is malformed (%s)\n", name, why);
        return false;
    };
    if (size < kPage)
        return refuse("too small");
    if (g.magic != kMagic || g.version != kVersion || g.header_size != sizeof(Header))
        return refuse("bad magic or version");
    if (g.total_size != size)
        return refuse("size mismatch");
    if (g.max_readers < uint32_t(kMinReaders) || g.max_readers > uint32_t(kMaxReaders))
        return refuse("reader count");
    if (g.has_video != 0 && g.has_video != 1)
        return refuse("video flag");
    if (g.has_audio != 0 && g.has_audio != 1)
        return refuse("audio flag");

    uint32_t q = g.queue_length;
    if (g.has_video) {
        int w = g.width, ht = g.height;
        if (w < 1 || w > kMaxDimension || ht < 1 || ht > kMaxDimension)
            return refuse("frame size");
        if (g.pixel_format != SHM_PIXEL_FORMAT_I420)
            return refuse("pixel format");
        if (q < uint32_t(kMinQueue) || q > uint32_t(kMaxQueue))
            return refuse("queue length");
        if (g.plane_stride[0] != w || g.plane_stride[1] != w / 2 || g.plane_stride[2] != w / 2)
            return refuse("strides");
        if (g.slot_size == 0 || g.slot_size % kPage != 0)
            return refuse("slot size");
        // Chroma rows round up for odd heights: 1081 lines have 541 chroma rows.
        const uint64_t rows[3] = {uint64_t(ht), uint64_t(ht + 1) / 2, uint64_t(ht + 1) / 2};
        for (int i = 0; i < 3; i++) {
            uint64_t end = 0;
            if (__builtin_mul_overflow(uint64_t(g.plane_stride[i]), rows[i], &end) ||
                __builtin_add_overflow(end, g.plane_offset[i], &end) || end > g.slot_size)
                return refuse("plane outside its slot");
        }
        if (!region_fits(g.slots_offset, q, g.slot_size, kPage, size))
            return refuse("frame slots outside the segment");
    } else if (q != 0) {
        return refuse("queue without video");
    }
    if (!region_fits(g.descs_offset, q, sizeof(FrameDesc), 8, size))
        return refuse("frame table");
    if (!region_fits(g.readers_offset, g.max_readers, sizeof(ReaderEntry), 8, size))
        return refuse("reader table");
    // The product cannot overflow: q is at most 256 here, or 0 without video, and max_readers at
    // most 64.
    if (!region_fits(g.locks_offset, uint64_t(q) * g.max_readers, sizeof(uint32_t), 4, size))
        return refuse("lock table");

    if (g.has_audio) {
        if (g.sample_rate < kMinRate || g.sample_rate > kMaxRate)
            return refuse("sample rate");
        if (g.channels != SHM_AUDIO_CHANNELS)
            return refuse("channel count");
        // The rate was found positive just above, so the cast is sound. At 48000 Hz the limit is
        // 2880000 frames.
        if (g.audio_capacity == 0 || g.audio_capacity > uint64_t(g.sample_rate) * kMaxAudioTenths / 10)
            return refuse("audio capacity");
        if (g.index_capacity == 0 || g.index_capacity > (1u << 20))
            return refuse("audio index");
        if (!region_fits(g.audio_offset, g.audio_capacity, kBytesPerAudioFrame, 8, size))
            return refuse("audio ring outside the segment");
        if (!region_fits(g.index_offset, g.index_capacity, sizeof(AudioBlock), 8, size))
            return refuse("audio index outside the segment");
    }
    return true;
}

// The writer calls this from its periodic check and when no slot is free, under different mutexes,
// so two calls may overlap. The swap to -1 gives each entry to one of them.
int reclaim_dead_readers(Header* h, ReaderEntry* readers, std::atomic<uint32_t>* locks, uint32_t queue,
                         uint32_t max_readers)
{
    int freed = 0;
    for (uint32_t r = 0; r < max_readers; r++) {
        ReaderEntry& e = readers[r];
        int32_t pid = e.pid.load();
        if (pid <= 0 || process_alive(pid, e.start_time.load()))
            continue;
        // Whoever wins the swap frees the entry; the dead owner cannot race us.
        if (!e.pid.compare_exchange_strong(pid, -1))
            continue;
        // Clears one column of the lock table and leaves other readers' counts alone: with 8
        // readers and r = 3 it touches 3, 11, 19 and so on.
        for (uint32_t s = 0; s < queue; s++)
            locks[uint64_t(s) * max_readers + r].store(0);
        e.fps_num.store(0);
        e.fps_den.store(0);
        e.asked.store(0);
        e.start_time.store(0);
        // Must come last: 0 marks the entry free, and a new owner's values could be wiped if the
        // clearing came after it.
        e.pid.store(0);
        // shm_writer_check adds this counter to its check value, so its caller can notice that the
        // set of readers changed.
        h->reader_generation.fetch_add(1);
        freed++;
        log(LogInfo, "shm: reader process %d is gone, its frames are free again\n", int(pid));
    }
    return freed;
}

} // namespace shmseg
