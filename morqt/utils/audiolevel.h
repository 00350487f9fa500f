#pragma once

#include <QAudioBuffer>
#include <QAudioFormat>
#include <QMetaType>
#include <QVector>

#include <cstddef>

// One audio channel's level in dB: RMS, then peak.
struct AudioLevel {
    float rms;
    float max;
};

typedef QVector<AudioLevel> AudioLevels;

// Per-channel levels of signed 16-bit audio (up to eight channels); empty for
// an invalid buffer or when the calculation fails.
AudioLevels getRmsMaxDecibels(const QAudioBuffer& buffer);
AudioLevels getRmsMaxDecibels(const void* samples, size_t frames, const QAudioFormat& format);

Q_DECLARE_METATYPE(AudioLevel)
Q_DECLARE_METATYPE(AudioLevels)
