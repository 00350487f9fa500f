/*
 * Measures RMS and peak levels for each channel: the buffer overload unpacks its argument for the
 * raw one, which checks the format and regroups the calculated values into pairs.
 */
#include "audiolevel.h"

#include <climits>

#include "ffext.h"

AudioLevels getRmsMaxDecibels(const QAudioBuffer& buffer)
{
    if (!buffer.isValid())
        return {};
    return getRmsMaxDecibels(buffer.constData(), size_t(buffer.frameCount()), buffer.format());
}

AudioLevels getRmsMaxDecibels(const void* samples, size_t frames, const QAudioFormat& format)
{
    Q_ASSERT(format.sampleType() == QAudioFormat::SignedInt && format.sampleSize() == 16);
    // The calculation takes the frame count as an int.
    if (format.sampleType() != QAudioFormat::SignedInt || format.sampleSize() != 16 || frames > size_t(INT_MAX))
        return {};
    float levels[2 * AV_AUDIO_LEVEL_MAX_CHANNELS];
    const int channels = format.channelCount();
    if (av_audio_level_calc(static_cast<const int16_t*>(samples), int(frames), channels, AV_AUDIO_LEVEL_S16,
                            levels) < 0)
        return {};
    AudioLevels result;
    const int measured = qMin(channels, AV_AUDIO_LEVEL_MAX_CHANNELS);
    result.reserve(measured);
    // The RMS values come first, the peaks from index AV_AUDIO_LEVEL_MAX_CHANNELS on.
    for (int c = 0; c < measured; c++)
        result.append(AudioLevel{levels[c], levels[AV_AUDIO_LEVEL_MAX_CHANNELS + c]});
    return result;
}
