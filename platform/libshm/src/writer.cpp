// Writer side: creates one segment per format and publishes frames and audio.
// The writer never waits for a reader: it skips slots readers hold and
// readers retry when the writer moved on.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "segment.h"

using namespace shmseg;

struct shm_writer {
    std::string name;
    std::string object;
    int queue_length = 0;
    int audio_tenths = 0;
    int max_readers = 0;
    std::atomic<int64_t> threshold_us{50000};

    // Exclusive for open and close; shared for everything that uses the mapping.
    std::shared_mutex life;
    std::mutex video_mu;
    std::mutex audio_mu;
    std::mutex check_mu;

    int fd = -1;
    uint8_t* map = nullptr;
    size_t size = 0;
    Header* hdr = nullptr;
    Layout layout;
    FrameDesc* descs = nullptr;
    ReaderEntry* readers = nullptr;
    std::atomic<uint32_t>* locks = nullptr;
    AudioBlock* index = nullptr;
    uint8_t* audio = nullptr;
    uint8_t* slots = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;

    // Fault-in of a fresh segment, off the frame path: a thread touches the
    // slots in the order the writer will use them; while it runs the writer
    // prefers slots already faulted in.
    std::thread prefault;
    std::atomic<bool> prefault_stop{false};
    std::unique_ptr<std::atomic<uint8_t>[]> faulted; // per slot
    std::atomic<uint32_t> unfaulted{0};

    // Video thread state (video_mu).
    std::vector<uint8_t> pending;
    uint64_t frame_number = 0;
    int64_t last_commit_ts = 0;
    std::atomic<int64_t> last_reclaim_ms{0};

    // Supervision state (check_mu).
    int64_t remembered_access = 0;
    uint32_t generation_base = 0;
    int64_t last_scan_ms = 0;
    int64_t last_name_check_ms = 0;
};

namespace {

int clamp_arg(int value, int lo, int hi) { return std::min(std::max(value, lo), hi); }

// True unless the name now refers to another object or none at all.
bool still_ours(const shm_writer* w)
{
    int fd = shm_open(w->object.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return errno != ENOENT;
    struct stat st;
    bool ours = fstat(fd, &st) != 0 || (st.st_dev == w->dev && st.st_ino == w->ino);
    close(fd);
    return ours;
}

// A segment the writer has left: its mapping and descriptor, to be released.
// Releasing a large one (unmapping, and freeing its pages when no reader maps
// it any more) takes as long as creating it, so a reopen leaves it to the
// background thread.
struct Retired {
    uint8_t* map = nullptr;
    size_t size = 0;
    int fd = -1;
};

void release(Retired& r)
{
    if (r.map)
        munmap(r.map, r.size);
    if (r.fd >= 0)
        close(r.fd);
    r = Retired();
}

void stop_prefault(shm_writer* w)
{
    if (!w->prefault.joinable())
        return;
    w->prefault_stop.store(true);
    w->prefault.join();
}

// Withdraws the open segment; the caller releases what is returned.
Retired teardown(shm_writer* w)
{
    if (!w->hdr)
        return Retired();
    stop_prefault(w);
    w->hdr->state.store(StateClosed, std::memory_order_release);
    w->remembered_access = std::max(w->remembered_access, w->hdr->last_access.load());
    w->generation_base += w->hdr->reader_generation.load() + 1;
    // Never remove a channel another writer has put under our name since.
    if (still_ours(w))
        shm_unlink(w->object.c_str());
    Retired old{w->map, w->size, w->fd};
    w->fd = -1;
    w->map = nullptr;
    w->hdr = nullptr;
    w->size = 0;
    w->pending.clear();
    log(LogInfo, "shm: channel %s closed\n", w->name.c_str());
    return old;
}

int create_object(shm_writer* w)
{
    for (int attempt = 0; attempt < 4; attempt++) {
        if (shm_unlink(w->object.c_str()) != 0 && errno != ENOENT)
            return -errno;
        int fd = shm_open(w->object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        if (fd >= 0) {
            // Independent of the umask; readers register themselves, so they need write access.
            fchmod(fd, 0660);
            return fd;
        }
        if (errno != EEXIST)
            return -errno;
    }
    return -EEXIST;
}

void init_header(shm_writer* w, int pixel_format)
{
    const Layout& l = w->layout;
    Header* h = w->hdr;
    h->magic = kMagic;
    h->version = kVersion;
    h->header_size = sizeof(Header);
    h->writer_pid = int32_t(getpid());
    h->total_size = l.total;
    h->has_video = l.queue > 0;
    h->width = l.width;
    h->height = l.height;
    h->pixel_format = pixel_format;
    h->queue_length = l.queue;
    h->max_readers = l.readers;
    h->descs_offset = l.descs;
    h->readers_offset = l.reader_table;
    h->locks_offset = l.locks;
    h->slots_offset = l.slots;
    h->slot_size = l.slot_size;
    for (int i = 0; i < 3; i++) {
        h->plane_offset[i] = l.plane_offset[i];
        h->plane_stride[i] = l.plane_stride[i];
    }
    h->has_audio = l.rate > 0;
    h->sample_rate = l.rate;
    h->channels = l.rate > 0 ? SHM_AUDIO_CHANNELS : 0;
    h->audio_capacity = l.audio_capacity;
    h->audio_offset = l.audio;
    h->index_offset = l.index;
    h->index_capacity = l.rate > 0 ? kAudioIndexCapacity : 0;

    w->descs = reinterpret_cast<FrameDesc*>(w->map + l.descs);
    w->readers = reinterpret_cast<ReaderEntry*>(w->map + l.reader_table);
    w->locks = reinterpret_cast<std::atomic<uint32_t>*>(w->map + l.locks);
    w->index = reinterpret_cast<AudioBlock*>(w->map + l.index);
    w->audio = w->map + l.audio;
    w->slots = w->map + l.slots;
}

constexpr uint64_t kPrefaultChunk = 1 << 20;
// Segments of at most this are faulted in by the open itself.
constexpr uint64_t kPrefaultInline = 1 << 20;

void mark_faulted(shm_writer* w, uint32_t s)
{
    if (!w->faulted[s].exchange(1))
        w->unfaulted.fetch_sub(1, std::memory_order_release);
}

// False when the range could not be faulted in (kernel without
// MADV_POPULATE_WRITE); the pages then fault on first use as before.
bool populate(uint8_t* p, uint64_t n, const std::atomic<bool>* stop)
{
    for (uint64_t off = 0; off < n; off += kPrefaultChunk) {
        if (stop && stop->load(std::memory_order_relaxed))
            return true;
        if (madvise(p + off, std::min(kPrefaultChunk, n - off), MADV_POPULATE_WRITE) != 0)
            return false;
    }
    return true;
}

// Faults in the tables and the audio ring, then the slots in the order the
// writer takes fresh ones. The pages were allocated by fallocate at open;
// what is left is mapping and clearing them, which costs as much as the copy.
void prefault_segment(shm_writer* w, const std::atomic<bool>* stop)
{
    const Layout& l = w->layout;
    bool ok = populate(w->map, l.slots, stop);
    for (uint32_t s = 0; ok && s < l.queue; s++) {
        if (stop && stop->load(std::memory_order_relaxed))
            return;
        if (!w->faulted[s].load())
            ok = populate(w->slots + uint64_t(s) * l.slot_size, l.slot_size, stop);
        mark_faulted(w, s);
    }
    if (!ok) {
        log(LogDebug, "shm: channel %s: cannot fault the slots in ahead: %s\n", w->name.c_str(), strerror(errno));
        for (uint32_t s = 0; s < l.queue; s++)
            mark_faulted(w, s);
    }
}

void segment_worker(shm_writer* w, Retired old)
{
    prefault_segment(w, &w->prefault_stop);
    release(old);
}

// Faults the new segment in and releases the old one, in a thread unless
// both are small.
void start_prefault(shm_writer* w, Retired old)
{
    const Layout& l = w->layout;
    w->faulted.reset(new std::atomic<uint8_t>[l.queue > 0 ? l.queue : 1]());
    w->unfaulted.store(l.queue);
    w->prefault_stop.store(false);
    if (l.total <= kPrefaultInline && old.size <= kPrefaultInline) {
        prefault_segment(w, nullptr);
        release(old);
        return;
    }
    try {
        w->prefault = std::thread(segment_worker, w, old);
    } catch (const std::system_error&) {
        // No thread: the slots fault on first use, as they would anyway.
        for (uint32_t s = 0; s < l.queue; s++)
            mark_faulted(w, s);
        release(old);
    }
}

// Slot index of a buffer this writer handed out, or -1.
int slot_of(const shm_writer* w, const shm_video_buffer_t* buffer)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(buffer->data[0]);
    uintptr_t base = reinterpret_cast<uintptr_t>(w->slots);
    if (p < base)
        return -1;
    uint64_t diff = p - base;
    if (diff % w->layout.slot_size != 0 || diff / w->layout.slot_size >= w->layout.queue)
        return -1;
    return int(diff / w->layout.slot_size);
}

// Takes slot s for writing unless a reader holds it.
bool claim_slot(shm_writer* w, uint32_t s, uint64_t tag)
{
    FrameDesc& d = w->descs[s];
    if (tag_state(tag) != SlotCommitted) {
        d.tag.store(make_tag(0, SlotWriting));
        return true;
    }
    // Mark first, then look at the locks; a reader increments its lock, then
    // re-reads the tag. Sequential consistency makes one side see the other.
    d.tag.store(make_tag(tag_number(tag), SlotWriting), std::memory_order_seq_cst);
    const std::atomic<uint32_t>* row = w->locks + uint64_t(s) * w->layout.readers;
    for (uint32_t r = 0; r < w->layout.readers; r++) {
        if (row[r].load(std::memory_order_seq_cst) != 0) {
            d.tag.store(tag, std::memory_order_seq_cst);
            return false;
        }
    }
    return true;
}

int take_free_slot(shm_writer* w)
{
    // Slots not yet faulted in go last while the fault-in runs: writing them
    // would fault on the frame path.
    const bool warming = w->unfaulted.load(std::memory_order_acquire) > 0;
    std::pair<uint64_t, uint32_t> candidates[kMaxQueue];
    uint32_t n = 0, cold = 0;
    for (uint32_t s = 0; s < w->layout.queue; s++) {
        if (w->pending[s])
            continue;
        uint64_t tag = w->descs[s].tag.load(std::memory_order_acquire);
        // Free slots first (number 0), then the oldest frames.
        uint64_t key = tag_state(tag) == SlotCommitted ? tag_number(tag) : 0;
        if (warming && !w->faulted[s].load(std::memory_order_relaxed))
            candidates[kMaxQueue - 1 - cold++] = {key, s};
        else
            candidates[n++] = {key, s};
    }
    std::sort(candidates, candidates + n);
    std::sort(candidates + kMaxQueue - cold, candidates + kMaxQueue);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t s = candidates[i].second;
        if (claim_slot(w, s, w->descs[s].tag.load(std::memory_order_acquire)))
            return int(s);
    }
    for (uint32_t i = kMaxQueue - cold; i < kMaxQueue; i++) {
        uint32_t s = candidates[i].second;
        if (claim_slot(w, s, w->descs[s].tag.load(std::memory_order_acquire))) {
            mark_faulted(w, s); // this frame's copy faults it in
            return int(s);
        }
    }
    return -1;
}

void update_interval(shm_writer* w, int64_t ts)
{
    int64_t dt = ts - w->last_commit_ts;
    bool known = w->last_commit_ts != 0;
    w->last_commit_ts = ts;
    // Gaps of seconds are pauses of the source, not its frame interval.
    if (!known || dt <= 0 || dt > 2000000)
        return;
    int64_t avg = w->hdr->frame_interval.load(std::memory_order_relaxed);
    int64_t jit = w->hdr->interval_jitter.load(std::memory_order_relaxed);
    if (avg <= 0) {
        avg = dt;
        jit = 0;
    } else {
        avg += (dt - avg) / 16;
        jit += (std::llabs(dt - avg) - jit) / 16;
    }
    w->hdr->frame_interval.store(std::max<int64_t>(avg, 1), std::memory_order_relaxed);
    w->hdr->interval_jitter.store(std::max<int64_t>(jit, 0), std::memory_order_relaxed);
}

int64_t frames_to_us(uint64_t frames, int rate) { return int64_t(__int128(frames) * 1000000 / rate); }

void put_block(shm_writer* w, uint64_t end, int64_t ts, uint64_t pos, uint64_t frames)
{
    AudioBlock& b = w->index[end % kAudioIndexCapacity];
    b.timestamp.store(ts, std::memory_order_relaxed);
    b.position.store(pos, std::memory_order_relaxed);
    b.frames.store(frames, std::memory_order_relaxed);
}

// Runs done(slot) under the video lock for a frame handed out and still open,
// then releases the slot from this writer.
template <typename Done>
int finish_frame(shm_writer* w, const shm_video_buffer_t* buffer, bool log_stray, Done done)
{
    if (!w || !buffer)
        return -EINVAL;
    std::shared_lock<std::shared_mutex> life(w->life);
    if (!w->hdr || w->layout.queue == 0)
        return -ENODEV;
    std::lock_guard<std::mutex> lock(w->video_mu);
    int s = slot_of(w, buffer);
    if (s < 0 || !w->pending[s]) {
        if (log_stray)
            log(LogError, "shm: channel %s: commit of a frame that is not open\n", w->name.c_str());
        return -EINVAL;
    }
    done(uint32_t(s));
    w->pending[s] = 0;
    return 0;
}

} // namespace

extern "C" {

shm_writer_t* shm_writer_create(const char* name, int video_queue_length, int audio_length, int max_readers)
{
    if (!valid_name(name)) {
        log(LogError, "shm: invalid channel name\n");
        return nullptr;
    }
    auto* w = new shm_writer;
    w->name = name;
    w->object = object_name(name);
    w->queue_length = clamp_arg(video_queue_length, kMinQueue, kMaxQueue);
    w->audio_tenths = clamp_arg(audio_length, kMinAudioTenths, kMaxAudioTenths);
    w->max_readers = clamp_arg(max_readers, kMinReaders, kMaxReaders);
    return w;
}

int shm_writer_open(shm_writer_t* w, int width, int height, int pixel_format, int audio_rate)
{
    if (!w)
        return -EINVAL;
    bool no_video = width == 0 && height == 0;
    if (!no_video && (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension)) {
        log(LogError, "shm: channel %s: bad frame size %dx%d\n", w->name.c_str(), width, height);
        return -EINVAL;
    }
    if (pixel_format != SHM_PIXEL_FORMAT_I420) {
        log(LogError, "shm: channel %s: unsupported pixel format %d\n", w->name.c_str(), pixel_format);
        return -EINVAL;
    }
    if (audio_rate != 0 && (audio_rate < kMinRate || audio_rate > kMaxRate)) {
        log(LogError, "shm: channel %s: bad audio rate %d\n", w->name.c_str(), audio_rate);
        return -EINVAL;
    }

    std::unique_lock<std::shared_mutex> life(w->life);
    std::scoped_lock locks(w->video_mu, w->audio_mu, w->check_mu);
    Retired old = teardown(w);

    Layout l;
    if (!compute_layout(width, height, w->queue_length, w->max_readers, audio_rate, w->audio_tenths, &l) ||
        l.total > (uint64_t(1) << 40)) {
        log(LogError, "shm: channel %s: format too large\n", w->name.c_str());
        release(old);
        return -EOVERFLOW;
    }

    int fd = create_object(w);
    if (fd < 0) {
        log(LogError, "shm: cannot create channel %s: %s\n", w->name.c_str(), strerror(-fd));
        release(old);
        return fd;
    }
    int err = 0;
    struct stat st;
    void* map = MAP_FAILED;
    if (ftruncate(fd, off_t(l.total)) != 0) {
        err = -errno;
        goto err_unlink;
    }
    // Reserve the pages now: a full /dev/shm must fail here, not as SIGBUS on a frame.
    err = posix_fallocate(fd, 0, off_t(l.total));
    if (err == ENOSPC && old.map) {
        // The segment just left may be what fills it.
        release(old);
        err = posix_fallocate(fd, 0, off_t(l.total));
    }
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) {
        err = -err;
        goto err_unlink;
    }
    err = 0;
    if (fstat(fd, &st) != 0) {
        err = -errno;
        goto err_unlink;
    }
    map = mmap(nullptr, l.total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        err = -errno;
        goto err_unlink;
    }

    w->fd = fd;
    w->map = static_cast<uint8_t*>(map);
    w->size = l.total;
    w->hdr = reinterpret_cast<Header*>(w->map);
    w->layout = l;
    w->dev = st.st_dev;
    w->ino = st.st_ino;
    w->pending.assign(l.queue, 0);
    w->frame_number = 0;
    w->last_commit_ts = 0;
    w->last_scan_ms = w->last_name_check_ms = mono_ms();
    init_header(w, pixel_format);
    start_prefault(w, old);
    w->hdr->state.store(StateReady, std::memory_order_release);
    log(LogInfo, "shm: channel %s opened: video %dx%d in %u slots, audio %d Hz\n", w->name.c_str(), l.width,
        l.height, l.queue, l.rate);
    return 0;

err_unlink:
    log(LogError, "shm: cannot create channel %s: %s\n", w->name.c_str(), strerror(-err));
    shm_unlink(w->object.c_str());
    close(fd);
    release(old);
    return err;
}

int shm_writer_check(shm_writer_t* w, int* fps, int* consumers, int64_t* last_access, int* check_value)
{
    if (!w)
        return -EINVAL;
    std::shared_lock<std::shared_mutex> life(w->life);
    std::lock_guard<std::mutex> lock(w->check_mu);
    int out_fps = 1, out_consumers = 0;
    uint32_t generation = w->generation_base;

    if (w->hdr) {
        int64_t now = mono_ms();
        if (now - w->last_scan_ms >= 1000) {
            w->last_scan_ms = now;
            reclaim_dead_readers(w->hdr, w->readers, w->locks, w->layout.queue, w->layout.readers);
        }
        if (now - w->last_name_check_ms >= 1000) {
            w->last_name_check_ms = now;
            if (!still_ours(w)) {
                log(LogError, "shm: channel %s was removed or taken over by another writer\n", w->name.c_str());
                return -EIDRM;
            }
        }
        bool any_rate = false;
        double best = 0;
        for (uint32_t r = 0; r < w->layout.readers; r++) {
            const ReaderEntry& e = w->readers[r];
            if (e.pid.load() <= 0)
                continue;
            out_consumers++;
            uint32_t num = e.fps_num.load(), den = e.fps_den.load();
            if (!e.asked.load() || num == 0 || den == 0)
                any_rate = true;
            else
                best = std::max(best, double(num) / den);
        }
        if (out_consumers > 0)
            out_fps = any_rate ? 0 : int(std::min(1000.0, std::ceil(best - 1e-9)));
        w->remembered_access = std::max(w->remembered_access, w->hdr->last_access.load());
        generation += w->hdr->reader_generation.load();
    }
    if (fps)
        *fps = out_fps;
    if (consumers)
        *consumers = out_consumers;
    if (last_access)
        *last_access = w->remembered_access;
    if (check_value)
        *check_value = int(generation);
    return 0;
}

int shm_writer_set_audio_threshold(shm_writer_t* w, int threshold)
{
    if (!w)
        return -EINVAL;
    w->threshold_us.store(std::llabs(int64_t(threshold)) * 1000);
    return 0;
}

int shm_writer_open_video_buffer(shm_writer_t* w, shm_video_buffer_t* buffer)
{
    if (!w || !buffer)
        return -EINVAL;
    std::shared_lock<std::shared_mutex> life(w->life);
    if (!w->hdr || w->layout.queue == 0)
        return -ENODEV;
    std::lock_guard<std::mutex> lock(w->video_mu);
    int s = take_free_slot(w);
    if (s < 0) {
        // Every slot held: a dead reader may be holding them; look at most every 100 ms.
        int64_t now = mono_ms();
        if (now - w->last_reclaim_ms.load() >= 100) {
            w->last_reclaim_ms.store(now);
            if (reclaim_dead_readers(w->hdr, w->readers, w->locks, w->layout.queue, w->layout.readers) > 0)
                s = take_free_slot(w);
        }
        if (s < 0) {
            log(LogDebug, "shm: channel %s: every frame is held by readers\n", w->name.c_str());
            return 1;
        }
    }
    w->pending[s] = 1;
    uint8_t* slot = w->slots + uint64_t(s) * w->layout.slot_size;
    for (int i = 0; i < 3; i++) {
        buffer->data[i] = slot + w->layout.plane_offset[i];
        buffer->linesize[i] = w->layout.plane_stride[i];
    }
    buffer->data[3] = nullptr;
    buffer->linesize[3] = 0;
    return 0;
}

int shm_writer_close_video_buffer(shm_writer_t* w, shm_video_buffer_t* buffer)
{
    return finish_frame(w, buffer, true, [&](uint32_t s) {
        uint64_t number = ++w->frame_number;
        w->descs[s].timestamp.store(buffer->timestamp, std::memory_order_relaxed);
        w->descs[s].tag.store(make_tag(number, SlotCommitted), std::memory_order_release);
        w->hdr->frames_committed.store(number, std::memory_order_release);
        update_interval(w, buffer->timestamp);
    });
}

int shm_writer_cancel_video_buffer(shm_writer_t* w, shm_video_buffer_t* buffer)
{
    return finish_frame(w, buffer, false, [&](uint32_t s) {
        w->descs[s].tag.store(make_tag(0, SlotEmpty), std::memory_order_release);
    });
}

int shm_writer_write_audio_buffer(shm_writer_t* w, const void* samples, int frames, int64_t timestamp)
{
    if (!w || frames < 0 || (frames > 0 && !samples))
        return -EINVAL;
    if (frames == 0)
        return 0;
    std::shared_lock<std::shared_mutex> life(w->life);
    if (!w->hdr || w->layout.rate == 0)
        return -ENODEV;
    std::lock_guard<std::mutex> lock(w->audio_mu);

    const int rate = w->layout.rate;
    const uint64_t cap = w->layout.audio_capacity;
    const uint8_t* src = static_cast<const uint8_t*>(samples);
    uint64_t n = uint64_t(frames);
    if (n > cap) {
        // Only the newest part fits the ring.
        src += (n - cap) * kBytesPerAudioFrame;
        timestamp += frames_to_us(n - cap, rate);
        n = cap;
    }

    Header* h = w->hdr;
    uint32_t seq = h->audio_seq.load(std::memory_order_relaxed);
    h->audio_seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    uint64_t wp = h->audio_write_pos.load(std::memory_order_relaxed);
    uint64_t off = wp % cap;
    uint64_t first_part = std::min(n, cap - off);
    memcpy(w->audio + off * kBytesPerAudioFrame, src, first_part * kBytesPerAudioFrame);
    if (first_part < n)
        memcpy(w->audio, src + first_part * kBytesPerAudioFrame, (n - first_part) * kBytesPerAudioFrame);

    uint64_t first = h->index_first.load(std::memory_order_relaxed);
    uint64_t end = h->index_end.load(std::memory_order_relaxed);
    int64_t threshold = w->threshold_us.load();
    bool placed = false;
    if (end > first) {
        AudioBlock& last = w->index[(end - 1) % kAudioIndexCapacity];
        int64_t last_ts = last.timestamp.load(std::memory_order_relaxed);
        uint64_t last_frames = last.frames.load(std::memory_order_relaxed);
        int64_t expected = last_ts + frames_to_us(last_frames, rate);
        if (std::llabs(timestamp - expected) <= threshold) {
            // Seamless continuation; a long run is split so counts stay bounded.
            if (last_frames < cap)
                last.frames.store(last_frames + n, std::memory_order_relaxed);
            else
                put_block(w, end++, expected, wp, n);
            placed = true;
        } else if (timestamp <= last_ts) {
            log(LogWarning, "shm: channel %s: audio time went back %lld us, older audio dropped\n",
                w->name.c_str(), (long long)(expected - timestamp));
            first = end;
        }
    }
    if (!placed)
        put_block(w, end++, timestamp, wp, n);
    uint64_t new_wp = wp + n;
    if (end - first > kAudioIndexCapacity)
        first = end - kAudioIndexCapacity;
    // Forget blocks the ring has overwritten completely.
    while (end - first > 1) {
        const AudioBlock& b = w->index[first % kAudioIndexCapacity];
        if (b.position.load(std::memory_order_relaxed) + b.frames.load(std::memory_order_relaxed) + cap > new_wp)
            break;
        first++;
    }
    h->index_first.store(first, std::memory_order_relaxed);
    h->index_end.store(end, std::memory_order_relaxed);
    h->audio_write_pos.store(new_wp, std::memory_order_relaxed);
    h->audio_seq.store(seq + 2, std::memory_order_release);
    return 0;
}

void shm_writer_close(shm_writer_t* w)
{
    if (!w)
        return;
    std::unique_lock<std::shared_mutex> life(w->life);
    std::scoped_lock locks(w->video_mu, w->audio_mu, w->check_mu);
    Retired old = teardown(w);
    release(old);
}

void shm_writer_destroy(shm_writer_t* w)
{
    if (!w)
        return;
    shm_writer_close(w);
    delete w;
}

} // extern "C"
