// merlin_audio_dump CHANNEL SECONDS FILE: waits (up to 20 s) until the
// channel holds SECONDS of audio, then writes all the audio it holds, oldest
// first, to FILE as 16-bit interleaved samples and prints "audio RATE/CHANNELS
// frames N". Exits 1 when the channel or its audio does not come.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <libshm.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: merlin_audio_dump CHANNEL SECONDS FILE\n");
        return 2;
    }
    const double seconds = atof(argv[2]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    shm_reader_t* reader = nullptr;
    shm_reader_format_t format{};
    shm_audio_status_t audio{};
    while (std::chrono::steady_clock::now() < until) {
        if (!reader && (reader = shm_reader_open(argv[1])))
            shm_reader_get_format(reader, &format);
        if (reader && format.has_audio && format.sample_rate > 0 &&
            shm_reader_get_audio_status(reader, 0, &audio) == 0 && audio.frames >= seconds * format.sample_rate)
            break;
        audio.frames = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reader || !audio.frames) {
        fprintf(stderr, "no %.1f s of audio in %s\n", seconds, argv[1]);
        return 1;
    }
    std::vector<int16_t> samples(size_t(audio.frames) * format.channels);
    long got = shm_reader_query_audio(reader, 0, samples.data(), audio.frames, 1, audio.oldest_timestamp);
    shm_reader_close(reader);
    if (got <= 0) {
        fprintf(stderr, "the audio could not be read (%ld)\n", got);
        return 1;
    }
    FILE* out = fopen(argv[3], "wb");
    if (!out || fwrite(samples.data(), sizeof(int16_t) * format.channels, size_t(got), out) != size_t(got) ||
        fclose(out) != 0) {
        perror(argv[3]);
        return 1;
    }
    printf("audio %d/%d frames %ld\n", format.sample_rate, format.channels, got);
    return 0;
}
