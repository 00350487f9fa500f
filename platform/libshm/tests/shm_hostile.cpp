// Two roles for the live hostile-segment test, each its own process:
//
//   shm_hostile write CHANNEL MS   publishes a real channel, then flips each
//                                  header and descriptor field between its good
//                                  value and a bad one for MS milliseconds
//   shm_hostile read CHANNEL MS    opens, locks and queries over and over for
//                                  MS milliseconds; prints what it managed
//
// The reader must neither crash nor read outside its mapping, whatever the
// writer does between its checks and its uses.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../src/segment.h"
#include "libshm.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both roles rely on these: the writer opens the channel with them, and the reader takes its audio
// sizes from kRate. A 64 by 32 I420 frame is 64 * 32 * 3 / 2 = 3072 bytes.
constexpr int kWidth = 64, kHeight = 32, kQueue = 4, kRate = 48000;

// One word in the shared mapping together with the wrong value it alternates with. The good value
// is not kept here: write_role loads it when the field's turn comes.
struct Field {
    std::string name;
    void* addr;
    int size; // 4 or 8
    uint64_t bad;
};

// Relaxed atomics move the word in one piece, so no half-written value is seen, and promise no
// order against other fields.
uint64_t load(const Field& f)
{
    return f.size == 8 ? __atomic_load_n(static_cast<uint64_t*>(f.addr), __ATOMIC_RELAXED)
                       : __atomic_load_n(static_cast<uint32_t*>(f.addr), __ATOMIC_RELAXED);
}

// For 4-byte fields just the low 32 bits of v are written.
void store(const Field& f, uint64_t v)
{
    if (f.size == 8)
        __atomic_store_n(static_cast<uint64_t*>(f.addr), v, __ATOMIC_RELAXED);
    else
        __atomic_store_n(static_cast<uint32_t*>(f.addr), uint32_t(v), __ATOMIC_RELAXED);
}

// The width comes from the member's own type, so an entry in the field list cannot disagree with
// the header. Signed members are handled as unsigned words of the same size, which is why callers
// cast INT64_MIN.
template <typename T>
Field field(const char* name, T* member, uint64_t bad)
{
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "4- or 8-byte fields");
    return {name, static_cast<void*>(member), int(sizeof(T)), bad};
}

// Publishes through the library, then maps the same object again and works on that second view.
// Fields take turns and end on their good value, so at most one is wrong at a time. Returns 1 when
// the channel cannot be created or mapped.
int write_role(const char* channel, int ms)
{
    shm_writer_t* w = shm_writer_create(channel, kQueue, 10, 8);
    if (!w || shm_writer_open(w, kWidth, kHeight, SHM_PIXEL_FORMAT_I420, kRate) != 0) {
        fprintf(stderr, "cannot create channel %s\n", channel);
        return 1;
    }
    // The stamps are 1000000, 1040000, 1080000 and 1120000, the range in which read_role searches.
    for (int i = 0; i < kQueue; i++) {
        shm_video_buffer_t f{};
        f.width = kWidth;
        f.height = kHeight;
        shm_writer_open_video_buffer(w, &f);
        // One memset covers all three planes because they follow each other from data[0]: 2048
        // luma bytes, then twice 512 chroma bytes.
        memset(f.data[0], 0x40 + i, size_t(kWidth) * kHeight * 3 / 2);
        f.timestamp = 1000000 + i * 40000;
        shm_writer_close_video_buffer(w, &f);
    }
    // A tenth of a second in stereo: 4800 frames, 9600 samples.
    std::vector<int16_t> audio(size_t(kRate) / 10 * 2, 100);
    shm_writer_write_audio_buffer(w, audio.data(), kRate / 10, 1000000);

    // The same object mapped a second time, as any process with write access could.
    int fd = shm_open(shmseg::object_name(channel).c_str(), O_RDWR, 0);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return 1;
    // The length comes from the object itself, not from total_size in the header.
    size_t size = size_t(st.st_size);
    auto* map = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (map == MAP_FAILED)
        return 1;
    auto* h = reinterpret_cast<shmseg::Header*>(map);
    // The table addresses are worked out once, while the offsets are still good. They stay right
    // later, when the offset fields themselves are being flipped.
    auto* descs = reinterpret_cast<shmseg::FrameDesc*>(map + h->descs_offset);
    auto* index = reinterpret_cast<shmseg::AudioBlock*>(map + h->index_offset);
    // 2^40 bytes, far past the end of this small segment.
    const uint64_t far = uint64_t(1) << 40;

    // Bad values pass as many of the other checks as they can, so only the
    // moment of reading decides.
    std::vector<Field> fields = {
        field("state", &h->state, shmseg::StateInit),
        field("total_size", &h->total_size, far),
        field("has_video", &h->has_video, 7),
        field("width", &h->width, shmseg::kMaxDimension),
        field("height", &h->height, shmseg::kMaxDimension),
        field("queue_length", &h->queue_length, shmseg::kMaxQueue),
        field("max_readers", &h->max_readers, shmseg::kMaxReaders),
        field("descs_offset", &h->descs_offset, size - 8),
        field("readers_offset", &h->readers_offset, size - 8),
        field("locks_offset", &h->locks_offset, size - 4),
        field("slots_offset", &h->slots_offset, far),
        field("slot_size", &h->slot_size, far),
        field("plane_offset0", &h->plane_offset[0], far),
        field("plane_offset1", &h->plane_offset[1], far),
        field("plane_offset2", &h->plane_offset[2], h->slot_size - 8),
        field("plane_stride0", &h->plane_stride[0], 1 << 20),
        field("plane_stride1", &h->plane_stride[1], 1 << 20),
        field("has_audio", &h->has_audio, 7),
        field("sample_rate", &h->sample_rate, shmseg::kMaxRate),
        field("audio_capacity", &h->audio_capacity, 0xffffffffu),
        field("audio_offset", &h->audio_offset, far),
        field("index_offset", &h->index_offset, far),
        field("index_capacity", &h->index_capacity, 1u << 20),
        field("audio_seq", &h->audio_seq, 1),
        field("audio_write_pos", &h->audio_write_pos, ~uint64_t(0)),
        field("index_first", &h->index_first, ~uint64_t(0) - 3),
        field("index_end", &h->index_end, ~uint64_t(0)),
        field("block_position", &index[0].position, ~uint64_t(0) - 100),
        field("block_frames", &index[0].frames, ~uint64_t(0)),
        field("block_timestamp", &index[0].timestamp, uint64_t(INT64_MIN)),
    };
    for (int s = 0; s < kQueue; s++) {
        std::string n = std::to_string(s);
        // A committed frame with an absurd number.
        fields.push_back(field(("tag" + n).c_str(), &descs[s].tag, ~uint64_t(0) - 1));
        // The lowest possible time: its distance to a positive time does not fit in a signed
        // 64-bit value.
        fields.push_back(field(("timestamp" + n).c_str(), &descs[s].timestamp, uint64_t(INT64_MIN)));
    }

    // Output to a pipe is held back in a buffer, so a process waiting for this line needs the
    // flush.
    printf("ready\n");
    fflush(stdout);
    std::minstd_rand rng{unsigned(getpid())};
    // The run time is split evenly: 30 fixed fields plus 2 for each of 4 slots make 38, so 3800 ms
    // gives 100 ms each. The floor of 1 ms gives each field a turn in a very short run, which may
    // then last longer than asked.
    const auto per_field = std::chrono::milliseconds(std::max(1, ms / int(fields.size())));
    for (const Field& f : fields) {
        // Printed before the turn starts, so the last name in the output shows what was being
        // flipped if the reader fails.
        printf("field %s\n", f.name.c_str());
        fflush(stdout);
        const uint64_t good = load(f);
        const auto until = Clock::now() + per_field;
        // The clock is read once per 256 flips, leaving more of the time for the flips themselves.
        while (Clock::now() < until) {
            for (int i = 0; i < 256; i++) {
                // Windows of varying length in both states.
                store(f, f.bad);
                // Waits 0 to 63 rounds; volatile keeps the compiler from removing the empty loop.
                for (volatile unsigned k = rng() % 64; k > 0; k--) {
                }
                store(f, good);
                for (volatile unsigned k = rng() % 64; k > 0; k--) {
                }
            }
        }
        store(f, good);
    }
    printf("done %zu fields\n", fields.size());
    munmap(map, size);
    shm_writer_destroy(w);
    return 0;
}

// Getting to the end is the result: 0 is returned whatever the counts are, since calls may fail
// while the header is wrong.
int read_role(const char* channel, int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    long opens = 0, locks = 0, audio = 0;
    // One second of stereo, enough for the larger of the two audio queries below.
    std::vector<int16_t> buf(size_t(kRate) * 2);
    int64_t stamps[shmseg::kMaxQueue];
    // Printed at the end, so the compiler cannot drop the pixel reads that feed it.
    uint64_t sum = 0;
    while (Clock::now() < until) {
        shm_reader_t* r = shm_reader_open(channel);
        if (!r)
            continue;
        opens++;
        // Several rounds on one handle let the header change after the open has checked it.
        for (int i = 0; i < 16; i++) {
            shm_video_buffer_t f{};
            f.timestamp = 1000000 + i * 10000;
            auto mode = i % 2 ? SHM_VIDEO_LOOKUP_NEWEST : SHM_VIDEO_LOOKUP_NEAREST;
            if (shm_reader_lock_video(r, &f, mode) == 0) {
                locks++;
                // Every byte of the frame as the record describes it.
                for (int p = 0; p < 3; p++) {
                    // Chroma rows round up, so an odd height keeps its last line; here the chroma
                    // planes are 32 by 16.
                    int rows = p == 0 ? f.height : (f.height + 1) / 2;
                    int cols = p == 0 ? f.width : f.width / 2;
                    for (int y = 0; y < rows; y++)
                        for (int x = 0; x < cols; x++)
                            sum += f.data[p][size_t(y) * f.linesize[p] + x];
                }
                shm_reader_unlock_video(r, &f);
            }
            shm_video_status_t vs;
            shm_reader_get_video_status(r, &vs);
            shm_reader_get_video_timestamps(r, stamps, shmseg::kMaxQueue);
            shm_audio_status_t as;
            shm_reader_get_audio_status(r, 0, &as);
            if (shm_reader_query_audio(r, 0, buf.data(), kRate, 1, as.oldest_timestamp) > 0)
                audio++;
            // The other query shape: one block of 2400 frames, 50 ms, instead of up to 48000
            // frames.
            shm_reader_query_audio(r, 1, buf.data(), 1, kRate / 20, 1000000 + i * 1000);
        }
        shm_reader_close(r);
    }
    printf("opens %ld locks %ld audio %ld sum %llu\n", opens, locks, audio, (unsigned long long)sum);
    return 0;
}

} // namespace

// Exits with 2 on wrong usage, otherwise with the role's result. A time that is not a number
// becomes 0: the reader then stops at once, while the writer still gives each field 1 ms.
int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: shm_hostile write|read CHANNEL MS\n");
        return 2;
    }
    int ms = atoi(argv[3]);
    if (strcmp(argv[1], "write") == 0)
        return write_role(argv[2], ms);
    if (strcmp(argv[1], "read") == 0)
        return read_role(argv[2], ms);
    return 2;
}
