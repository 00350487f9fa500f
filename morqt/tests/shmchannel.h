// A channel written from inside the test process, for exact timestamps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libshm.h"
#include "testutil.h"

namespace testutil {

// Lets a test write video frames and audio into a shared memory channel with timestamps it picks
// itself. The constructor creates and opens the writer under a unique name, commit and the audio
// methods write through it, and readerFps asks it about its consumers.
struct WriterDeleter {
    void operator()(shm_writer_t* w) const { shm_writer_destroy(w); }
};

class Channel {
public:
    Channel(int width, int height, int rate, const char* what = "exact")
        : name(testutil::uniqueChannel(what)), writer(shm_writer_create(name.c_str(), 8, 30, 4))
    {
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and a
        // constructor cannot use it.
        EXPECT_TRUE(writer);
        EXPECT_EQ(shm_writer_open(writer.get(), width, height, SHM_PIXEL_FORMAT_I420, rate), 0);
        w = width;
        h = height;
    }
    ~Channel()
    {
        // The writer must go before its name is unlinked; the member would otherwise outlive this
        // body.
        writer.reset();
        testutil::removeChannel(name);
    }
    void commit(int64_t ts, uint8_t fill = 0x80)
    {
        shm_video_buffer_t f{};
        f.width = w;
        f.height = h;
        ASSERT_EQ(shm_writer_open_video_buffer(writer.get(), &f), 0);
        // I420 takes one luma byte per pixel and two quarter-size chroma planes: 64 x 48 gives
        // 4608 bytes, filled in one run from the first plane.
        std::memset(f.data[0], fill, size_t(w) * h * 3 / 2);
        f.timestamp = ts;
        ASSERT_EQ(shm_writer_close_video_buffer(writer.get(), &f), 0);
    }
    // Stereo frames whose samples are half their index from `first`.
    void writeAudio(int64_t ts, int frames, int first = 0)
    {
        std::vector<int16_t> samples(size_t(frames) * 2);
        // With first 0 the frames hold 0, 0, 1, 1, 2; passing the count already written continues
        // the ramp.
        for (int i = 0; i < frames; i++)
            samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = int16_t((first + i) / 2);
        ASSERT_EQ(shm_writer_write_audio_buffer(writer.get(), samples.data(), frames, ts), 0);
    }
    // Interleaved stereo samples stamped ts.
    void writeSamples(int64_t ts, const std::vector<int16_t>& samples)
    {
        ASSERT_EQ(shm_writer_write_audio_buffer(writer.get(), samples.data(), int(samples.size() / 2), ts), 0);
    }
    int readerFps()
    {
        int fps = -1, consumers = 0;
        shm_writer_check(writer.get(), &fps, &consumers, nullptr, nullptr);
        return consumers > 0 ? fps : -1;
    }

    std::string name;
    std::unique_ptr<shm_writer_t, WriterDeleter> writer;
    int w, h;
};

} // namespace testutil
