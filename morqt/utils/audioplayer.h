#pragma once

#include <QAudio>
#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QAudioOutput>
#include <QObject>
#include <QPointer>

#include "audioreader.h"
#include "clockadjustmentdetector.h"

class QFile;
class MediaSource;

// The process-wide audio player: plays a media source's audio on the selected
// output device and reports the presentation time of what is heard
// (audioPlayed), so that video can be delayed to match.
class AudioPlayer : public QObject {
    Q_OBJECT
    Q_PROPERTY(double volume READ volume WRITE setVolume)
    Q_PROPERTY(bool mute READ isMute WRITE setMute)
public:
    // Not synchronised: the owning program makes the first call before other threads use it.
    static AudioPlayer* getInstance();
    static void teardown();

    // "default" is the system's default output; other names are output device names.
    bool setDevice(const QString& name);
    bool enabled() const { return !mOutDevice.isNull(); }

    // notifyRate: how often per second the played position is reported.
    bool start(MediaSource* source, qreal notifyRate, bool strict);

    qreal volume() const { return mVolume; }
    bool isMute() const { return mMute; }
    bool isActive() const;
    int sampleRate() const;
    qint64 getPlayedTime() const;

    void setDelay(qint64 us) { mReader.setDelay(us); }
    qint64 delay() const { return mReader.delay(); }
    void setMaxDelay(qint64 us) { mReader.setMaxDelay(us); }
    qint64 maxDelay() const { return mReader.maxDelay(); }
    void setWaveformFile(const QString& path);

    QAudioDeviceInfo device() const { return mOutDevice; }
    QAudioOutput* output() const { return mOutput; }

public slots:
    float volume() { return float(mVolume); }
    void setVolume(double volume);
    void setMute(bool mute);
    void stop();

signals:
    void audioPlayed(qint64 timestamp);
    void playerStopped();

private slots:
    void onFrameTimer();
    void playerStateChanged(QAudio::State state);

private:
    AudioPlayer();
    ~AudioPlayer() override;
    qreal outputVolume() const { return mMute ? 0.0 : mVolume; }

    static AudioPlayer* sInstance;

    QPointer<QAudioOutput> mOutput;
    QAudioDeviceInfo mOutDevice;
    AudioReader mReader;
    double mVolume = 1.0;
    bool mMute = false;
    ClockAdjustmentDetector mClock;
    QAudioDeviceInfo mOutputDevice; // the device mOutput was made for
    QFile* mWaveformFile = nullptr;
};
