#pragma once

#include <QAudioFormat>
#include <QElapsedTimer>
#include <QIODevice>
#include <QVector>

struct SwrContext;
class MediaSource;

// The device an audio output pulls from: on every pull it reads the channel's
// audio at a read timestamp trailing the newest audio by the delay, converts
// it to the output format and pads what the channel did not supply with
// silence, so a pull normally returns a full buffer.
class AudioReader : public QIODevice {
    Q_OBJECT
public:
    explicit AudioReader(QObject* parent = nullptr);
    ~AudioReader() override;

    // strict: fail (and later stop the output) when the source has no audio;
    // otherwise play silence.
    bool open(MediaSource* source, const QAudioFormat& format, bool strict);
    void close() override;

    bool isSequential() const override { return true; }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override { return 0; }

    void setDelay(qint64 us) { mDelay = us; }
    qint64 delay() const { return mDelay; }
    void setMaxDelay(qint64 us) { mMaxDelay = us; }
    qint64 maxDelay() const { return mMaxDelay; }
    void setWaveformOutput(QIODevice* output) { mWaveform = output; }

    // Timestamp of the first audio read since open (0 until then).
    qint64 firstTimestamp() const { return mFirstTimestamp; }
    qint64 readTimestamp() const { return mReadTimestamp; }
    qint64 totalFrames() const { return mTotal; }
    bool hasResampler() const { return mResampler != nullptr; }
    QAudioFormat outputFormat() const { return mOutputFormat; }

    // Diagnostic: logs and returns true when played time and read media
    // time have drifted apart by more than the maximum delay.
    bool check_delta();
    void resetTimer();

protected:
    qint64 readData(char* data, qint64 maxlen) override;
    qint64 writeData(const char*, qint64) override { return 0; }

private:
    bool updateResampler(const QAudioFormat& in);
    void freeResampler();
    qint64 fill(char* data, qint64 maxlen);
    unsigned long grab(unsigned long frames, void* buffer, qint64 newest);

    QAudioFormat mOutputFormat;
    QAudioFormat mSourceFormat;
    MediaSource* mSource = nullptr;
    bool mStrict = true;
    qint64 mReadTimestamp = 0;
    qint64 mFirstTimestamp = 0;
    SwrContext* mResampler = nullptr;
    QElapsedTimer mPlayTimer;
    qint64 mDelay = 200000;
    qint64 mMaxDelay = 300000;
    qint64 mTotal = 0;
    int mChunkFrames = 1024;
    QVector<uchar> mChunk;
    QIODevice* mWaveform = nullptr;
};
