// Audio helpers of the tests: formats, test tones and their measurement.
#pragma once

#include <QAudioFormat>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testutil {

inline QAudioFormat pcm(int rate, int channels)
{
    QAudioFormat f;
    f.setSampleRate(rate);
    f.setChannelCount(channels);
    f.setSampleSize(16);
    f.setSampleType(QAudioFormat::SignedInt);
    f.setByteOrder(QAudioFormat::LittleEndian);
    f.setCodec("audio/pcm");
    return f;
}

// Interleaved stereo sine of `amplitude` at `hz`, continuing from frame `from`.
inline std::vector<int16_t> tone(int frames, int rate = 48000, double amplitude = 8192, double hz = 1000, long from = 0)
{
    std::vector<int16_t> s(size_t(frames) * 2);
    for (int i = 0; i < frames; i++)
        s[size_t(i) * 2] = s[size_t(i) * 2 + 1] =
            int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(from + i) / rate)));
    return s;
}

struct Stats {
    double rmsDb = -100, peakDb = -100;
    int crossings = 0; // sign changes of the left channel
};

inline Stats stats(const int16_t* s, size_t frames, int channels)
{
    Stats r;
    double sum = 0;
    int peak = 0;
    for (size_t i = 0; i < frames; i++) {
        const int v = s[i * size_t(channels)];
        sum += double(v) * v;
        peak = std::max(peak, std::abs(v));
        if (i > 0 && (s[(i - 1) * size_t(channels)] < 0) != (v < 0))
            r.crossings++;
    }
    if (frames > 0 && sum > 0) {
        r.rmsDb = 20 * std::log10(std::sqrt(sum / double(frames)) / 32768);
        r.peakDb = 20 * std::log10(peak / 32768.0);
    }
    return r;
}

} // namespace testutil
