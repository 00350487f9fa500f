// What the audio tests measure in captured samples: each channel's tone
// frequency (zero crossings over the whole stretch) and level (peak from
// the RMS, in dBFS), and the audio nodes of a card found through sysfs.
#ifndef MERLIN_AUDIO_CAPTURE_H
#define MERLIN_AUDIO_CAPTURE_H

#include <ksim/sim.h>
#include <kestrel_ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct ChannelTone {
    double freqHz = 0;
    double levelDbfs = -400; // silence
};

// Interleaved little-endian samples of bytesPerSample (2 or 4) bytes.
inline std::vector<ChannelTone> measureTone(const std::vector<uint8_t>& data, unsigned channels,
                                            unsigned bytesPerSample, unsigned rate)
{
    std::vector<ChannelTone> out(channels);
    size_t frames = data.size() / (channels * bytesPerSample);
    double full = bytesPerSample == 2 ? 32768.0 : 2147483648.0;
    for (unsigned ch = 0; ch < channels; ch++) {
        double sum = 0, prev = 0;
        long crossings = 0;
        for (size_t f = 0; f < frames; f++) {
            const uint8_t* p = &data[(f * channels + ch) * bytesPerSample];
            int32_t v = bytesPerSample == 2 ? int16_t(p[0] | p[1] << 8)
                                            : int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                                      uint32_t(p[3]) << 24);
            double x = v / full;
            sum += x * x;
            if (f && ((prev < 0 && x >= 0) || (prev >= 0 && x < 0)))
                crossings++;
            prev = x;
        }
        if (!frames)
            continue;
        double rms = std::sqrt(sum / frames);
        if (rms > 0)
            out[ch].levelDbfs = 20 * std::log10(rms * std::sqrt(2.0));
        out[ch].freqHz = crossings / 2.0 * rate / frames;
    }
    return out;
}

// Up to bytes from an audio node, read on the calling thread; a read error
// ends it (into error, when given).
inline std::vector<uint8_t> readAudio(ksim_file* f, size_t bytes, long* error = nullptr)
{
    std::vector<uint8_t> data(bytes);
    size_t got = 0;
    for (int tries = 0; got < bytes && tries < 1000; tries++) {
        long rc = ksim_read(f, data.data() + got, bytes - got);
        if (rc < 0) {
            if (error)
                *error = rc;
            break;
        }
        got += size_t(rc);
    }
    data.resize(got);
    return data;
}

// An audio grabber's property: the two first value words in, the record
// out.
inline long audioProperty(ksim_file* f, uint32_t id, int32_t v0, int32_t v1, bool set, CapkitProperty* out = nullptr)
{
    CapkitProperty p{};
    p.id = id;
    p.value.words[0] = v0;
    p.value.words[1] = v1;
    long rc = ksim_ioctl(f, set ? KESTREL_IOC_SET_PROPERTY : KESTREL_IOC_GET_PROPERTY, (unsigned long)&p);
    if (out)
        *out = p;
    return rc;
}

// The card's audio nodes in node order, from the class folder: those whose
// id attribute begins with the card's serial.
inline std::vector<std::string> audioNodesOf(const std::string& serial)
{
    struct Ctx {
        std::vector<std::string> names;
    } ctx;
    ksim_sysfs_list(
        "class/merlin",
        [](void* c, const char* name, unsigned) {
            if (!std::strncmp(name, "morvaneaudio", 12))
                static_cast<Ctx*>(c)->names.push_back(name);
            return 0;
        },
        &ctx);
    std::vector<std::pair<int, std::string>> mine;
    for (const auto& n : ctx.names) {
        char id[256] = "";
        long rc = ksim_sysfs_read(("class/merlin/" + n + "/id").c_str(), id, sizeof id);
        if (rc > 0 && std::string(id).rfind(serial + ".", 0) == 0)
            mine.emplace_back(std::stoi(n.substr(12)), n);
    }
    std::sort(mine.begin(), mine.end());
    std::vector<std::string> names;
    for (auto& m : mine)
        names.push_back(m.second);
    return names;
}

#endif
