/*
 * Plays a media source through a QAudioOutput that pulls its data from the mReader member, so
 * nothing is pushed from here. setDevice() has to find a device before start() can succeed;
 * start() then opens the reader, makes or reuses the output and connects its signals. The output's
 * notify signal drives the position reports and the wall-clock check, and its change to the
 * stopped state leads back into stop(), which may be called repeatedly.
 */
#include "audioplayer.h"

#include <QAudioOutput>
#include <QFile>

#include <cinttypes>

#include "logger.h"
#include "mediasource.h"

AudioPlayer* AudioPlayer::sInstance = nullptr;

AudioPlayer* AudioPlayer::getInstance()
{
    if (!sInstance)
        sInstance = new AudioPlayer();
    return sInstance;
}

void AudioPlayer::teardown()
{
    // Clearing the pointer afterwards lets a later getInstance() build a new player.
    delete sInstance;
    sInstance = nullptr;
}

AudioPlayer::AudioPlayer() : mReader(this)
{
}

AudioPlayer::~AudioPlayer()
{
    // The output pulls from mReader, so it is stopped and deleted here, before the members are
    // destroyed. It has no QObject parent and a QPointer does not own it.
    stop();
    delete mOutput.data();
}

bool AudioPlayer::setDevice(const QString& name)
{
    // Playback ends even if the new name turns out to be unknown; mOutDevice then keeps the
    // earlier choice.
    if (!mOutDevice.isNull())
        stop();
    QAudioDeviceInfo found;
    const QList<QAudioDeviceInfo> devices = QAudioDeviceInfo::availableDevices(QAudio::AudioOutput);
    if (name == QLatin1String("default")) {
        found = QAudioDeviceInfo::defaultOutputDevice();
        // Without a sound server Qt's default plugin has no device: take the
        // sound system's own default, else the first output.
        if (found.isNull()) {
            for (const QAudioDeviceInfo& d : devices)
                if (d.deviceName() == name) {
                    found = d;
                    break;
                }
        }
        if (found.isNull() && !devices.isEmpty())
            found = devices.first();
    } else {
        for (const QAudioDeviceInfo& d : devices)
            if (d.deviceName() == name) {
                found = d;
                break;
            }
    }
    if (found.isNull()) {
        logger::warning("Audio device not found");
        return false;
    }
    mOutDevice = found;
    return true;
}

bool AudioPlayer::start(MediaSource* source, qreal notifyRate, bool strict)
{
    logger::Call scope("start");
    Q_ASSERT(source && enabled());
    if (!source || !enabled())
        return false;
    // The reader refuses to open twice, so a running playback is ended first.
    stop();
    const QAudioFormat sourceFormat = source->getAudioFormat();
    QAudioFormat format;
    if (sourceFormat.isValid()) {
        // The device may not accept the source's own format; the reader converts to whatever is
        // chosen here.
        format = mOutDevice.nearestFormat(sourceFormat);
    } else if (strict) {
        logger::error("Source does not have audio");
        return false;
    } else {
        format = mOutDevice.preferredFormat(); // the reader plays silence
    }
    if (!mReader.open(source, format, strict)) {
        logger::error("Failed to open audio reader");
        return false;
    }
    // An output made for another format or another device cannot be reused.
    if (mOutput && (mOutput->format() != format || !(mOutputDevice == mOutDevice)))
        delete mOutput.data();
    // Deleting the output above also cleared the QPointer, so a discarded output takes the else
    // branch.
    if (mOutput) {
        mOutput->reset();
    } else {
        mOutput = new QAudioOutput(mOutDevice, format);
        mOutputDevice = mOutDevice;
    }
    mOutput->setVolume(outputVolume());
    // stop() cuts these connections, so every start has to make them again.
    connect(mOutput, &QAudioOutput::stateChanged, this, &AudioPlayer::playerStateChanged, Qt::UniqueConnection);
    connect(mOutput, &QAudioOutput::notify, this, &AudioPlayer::onFrameTimer, Qt::UniqueConnection);
    // The rate is per second and the interval in milliseconds: 25 gives 40. A rate of zero or less
    // leaves the output's interval alone.
    if (notifyRate > 0)
        mOutput->setNotifyInterval(int(1000 / notifyRate));
    mOutput->start(&mReader);
    if (mOutput->error() != QAudio::NoError) {
        logger::error("Audio playback failed");
        stop();
        return false;
    }
    mClock.start();
    logger::info("Audio playback started");
    return true;
}

void AudioPlayer::stop()
{
    logger::Call scope("stop");
    if (mOutput) {
        // Disconnecting first keeps the output's own state change from re-entering through
        // playerStateChanged(), so a deliberate stop emits no playerStopped().
        disconnect(mOutput, nullptr, this, nullptr);
        // An idle output still pulls; stop it too, before its reader closes.
        if (mOutput->state() != QAudio::StoppedState) {
            logger::debug("stopping audio output");
            mOutput->stop();
            logger::debug("audio output stopped");
        }
    }
    if (mReader.isOpen())
        mReader.close();
}

void AudioPlayer::setVolume(double volume)
{
    // While muted the new volume is only stored; setMute(false) applies it later.
    mVolume = qBound(0.0, volume, 1.0);
    if (mOutput && !mMute)
        mOutput->setVolume(mVolume);
}

void AudioPlayer::setMute(bool mute)
{
    mMute = mute;
    if (mOutput)
        mOutput->setVolume(outputVolume());
}

bool AudioPlayer::isActive() const
{
    return mOutput && mOutput->state() == QAudio::ActiveState;
}

int AudioPlayer::sampleRate() const
{
    return isActive() ? mOutput->format().sampleRate() : 0;
}

qint64 AudioPlayer::getPlayedTime() const
{
    if (!isActive())
        return 0;
    // Zero means that the reader has not obtained any audio since it was opened.
    const qint64 first = mReader.firstTimestamp();
    if (first <= 0)
        return first;
    // With a first timestamp of 5000000, 1000000 processed, a buffer worth 100000 and a period
    // worth 20000, the result is 5880000 microseconds.
    const QAudioFormat format = mOutput->format();
    // What leaves the device now: processed audio less what is still buffered.
    return first + mOutput->processedUSecs() - format.durationForBytes(mOutput->bufferSize()) -
           format.durationForBytes(mOutput->periodSize());
}

void AudioPlayer::setWaveformFile(const QString& path)
{
    if (path.isEmpty())
        return;
    // The reader keeps a bare pointer, so it is cleared before the file behind it is deleted.
    mReader.setWaveformOutput(nullptr);
    delete mWaveformFile;
    mWaveformFile = new QFile(path, &mReader);
    if (!mWaveformFile->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        delete mWaveformFile;
        mWaveformFile = nullptr;
        return;
    }
    mReader.setWaveformOutput(mWaveformFile);
}

void AudioPlayer::onFrameTimer()
{
    // A jump in either direction counts: 1500 and -1500 both end playback, exactly 1000 does not.
    const qint64 shift = mClock.check();
    if (qAbs(shift) > 1000) {
        logger::warning("Audio. Clock shift detected (%jd ms)", intmax_t(shift));
        stop();
        emit playerStopped();
    }
    emit audioPlayed(getPlayedTime());
}

void AudioPlayer::playerStateChanged(QAudio::State state)
{
    logger::debug("Audio player state changed to %d", int(state));
    if (state == QAudio::StoppedState) {
        stop();
        emit playerStopped();
    }
}
