// outframe: shows one shared-memory video channel full screen on a display
// output, plays the audio of a channel in step with it, draws an audio meter
// over the picture, shows a no-signal picture when frames stop and reports
// the display state on the status board.
#include <QApplication>
#include <QAudioBuffer>
#include <QAudioDeviceInfo>
#include <QCommandLineParser>
#include <QDebug>
#include <QMetaObject>
#include <QRegularExpression>
#include <QScreen>
#include <QSharedPointer>
#include <QThread>
#include <QTimer>
#include <QVideoFrame>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audiometer.h"
#include "audiometeroverlay.h"
#include "audioplayer.h"
#include "audiostart.h"
#include "customvideowidget.h"
#include "extdisplay.h"
#include "mediasource.h"
#include "options.h"
#include "parse.h"
#include "qmorvaneapplication.h"
#include "statusmonitor.h"
#include "videorenderer.h"
#include "videotimeline.h"

namespace {

// The platform the run forces; tests put another one (xcb under Xvfb) here.
const char* const platformOverride = "OUTFRAME_QPA_PLATFORM";

// Handlers on the audio and monitor threads end the run through the GUI
// thread's event queue; a quit posted before the loop runs still ends it.
void postQuit()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

// Gives the form that modePattern in main accepts, so the result can serve as a mode: 1920 by 1080
// becomes "1920x1080".
QString sizeText(const QSize& size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// A default QSize is -1 by -1, so an unknown size fails here just as 0x0 does.
bool hasArea(const QSize& size)
{
    return size.width() >= 1 && size.height() >= 1;
}

// Holds the log's handler from the swap around the application's construction on;
// platformStartMessages forwards through it.
QtMessageHandler gLogHandler = nullptr;

// Qt ends a platform start without its display (no X server, no DRM device)
// with a fatal message, that is abort(). It is a failed start like any other:
// Qt's reason as a warning, then the one critical line and status 255. The
// log's own handler is called directly, since a message from inside a
// handler would bypass it.
void platformStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The log is open by now: openLog installed the handler this one replaced.
    if (type != QtFatalMsg) {
        gLogHandler(type, context, text);
        return;
    }
    // Qt aborts the process as soon as the handler of a fatal message returns, so this branch logs
    // all it has to say and then leaves by _Exit.
    gLogHandler(QtWarningMsg, context, text);
    QString line;
    // QDebug writes into the string and puts a space after each item; trimmed() below takes off
    // the last one.
    QDebug(&line) << "Failed to open display platform" << QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"))
                  << QString::fromLocal8Bit(qgetenv("DISPLAY"));
    gLogHandler(QtCriticalMsg, context, line.trimmed());
    // Nothing of the half-made application is cleaned up or checked.
    std::_Exit(255);
}

} // namespace

// The order of the steps matters. The log opens before the first message, the output is configured
// before the application object exists, because Qt loads its platform plugin in that constructor,
// and the widget needs both. Threads and timeline start last, when their signals are connected. A
// failed check on the way logs one critical line and returns, and the smart pointers clean up what
// was built so far.
int main(int argc, char** argv)
{
    QCommandLineParser parser;
    outframe::addOptions(parser);
    // No application object exists yet to supply the arguments, so the first pass takes them from
    // argv.
    QStringList arguments;
    for (int i = 0; i < argc; i++)
        arguments << QString::fromLatin1(argv[i]);
    parser.parse(arguments); // errors are reported by the second pass

    if (parser.isSet(QStringLiteral("help"))) {
        // helpText needs an application object for the program's name, and the minimal platform
        // provides one on a machine without a display.
        qputenv("QT_QPA_PLATFORM", "minimal");
        QApplication app(argc, argv);
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }

    // Kept in variables because the pointers from constData() hold only as long as these arrays
    // live.
    const QByteArray logName = parser.value(QStringLiteral("logname")).toLocal8Bit();
    const QByteArray logLevel = parser.value(QStringLiteral("loglevel")).toLocal8Bit();
    QMorvaneApplication::openLog(logName.constData(), logLevel.constData(), parser.isSet(QStringLiteral("vstd")));

    const QString outputId = parser.value(QStringLiteral("video-output"));
    if (outputId.isEmpty()) {
        qCritical() << "Missing video output id (-o)";
        return -1;
    }
    const QString videoName = parser.value(QStringLiteral("video-input"));
    if (videoName.isEmpty()) {
        qCritical() << "Missing video shared memory name (-v)";
        return -1;
    }

    // A channel that is not there yet is opened later by the source itself.
    QSharedPointer<MediaSource> videoSource(new MediaSource(videoName));
    videoSource->open();
    // Stays null without -a. When both options name the same channel, the two pointers share one
    // source object instead of opening the channel twice.
    QSharedPointer<MediaSource> audioSource;
    const QString audioName = parser.value(QStringLiteral("audio-input"));
    if (!audioName.isEmpty())
        audioSource = audioName == videoName ? videoSource : QSharedPointer<MediaSource>(new MediaSource(audioName));

    const QSize frameSize = videoSource->getVideoFrameSize();
    qDebug() << "Video shm frame size:" << frameSize;

    QString mode = parser.value(QStringLiteral("mode"));
    if (mode.isEmpty())
        mode = QStringLiteral("preferred");
    // "auto" takes the size of the video frames, such as 1280x720, or "preferred" while the source
    // reports no usable size. The flag is kept because mode is overwritten here and the renderer
    // is told about it later.
    const bool autoMode = mode == QLatin1String("auto");
    if (autoMode)
        mode = hasArea(frameSize) ? sizeText(frameSize) : QStringLiteral("preferred");
    static const QRegularExpression modePattern(QStringLiteral("^\\d+x\\d+(@\\d+)?$"));
    if (mode != QLatin1String("preferred") && !modePattern.match(mode).hasMatch()) {
        qCritical() << "Invalid display mode:" << mode;
        return -1;
    }

    // An empty id in the result means failure. The audio field is used further down, when -s is
    // "auto".
    const extdisplay::OutputInfo output = extdisplay::setEGLFSKMSOutput(
        outputId, mode, parse::stringToSize(parser.value(QStringLiteral("max-resolution"))), false);
    if (output.id.isEmpty()) {
        qCritical() << "Failed to configure display" << outputId << "with output mode" << mode;
        return -1;
    }

    // A variable that is set but empty counts as not set and gives eglfs.
    const QByteArray platform = qEnvironmentVariableIsEmpty(platformOverride) ? QByteArray("eglfs")
                                                                                : qgetenv(platformOverride);
    qputenv("QT_QPA_PLATFORM", platform);
    // The swap lasts only for the constructor, where Qt loads the platform; afterwards fatal
    // messages go straight to the log's handler again.
    gLogHandler = qInstallMessageHandler(platformStartMessages);
    Q_ASSERT(gLogHandler);
    // Declared before the widget and the other objects, so that on an early return it is destroyed
    // after them: widgets must not outlive the application.
    std::unique_ptr<QMorvaneApplication> app(new QMorvaneApplication(argc, argv));
    qInstallMessageHandler(gLogHandler);
    QCoreApplication::setApplicationName(QStringLiteral("Outframe"));
    QObject::connect(app.get(), &QMorvaneApplication::signalTERM, app.get(), &QCoreApplication::quit);
    QObject::connect(app.get(), &QMorvaneApplication::signalINT, app.get(), &QCoreApplication::quit);
    // A queued signal between threads stores copies of its arguments, which Qt can do only for
    // registered types.
    qRegisterMetaType<QVideoFrame>();
    qRegisterMetaType<QAudioBuffer>();
    bool ok = false;
    // The default 0 and text that is not a number both mean no timeout. 3000000 seconds would be
    // 3000000000 ms and is cut to 2147483647, almost 25 days.
    const int timeout = parser.value(QStringLiteral("timeout")).toInt(&ok, 10);
    if (ok && timeout > 0) // at most what a timer holds, never a wrapped-around interval
        QTimer::singleShot(int(qMin<qint64>(qint64(timeout) * 1000, INT_MAX)), app.get(), &QCoreApplication::quit);

    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !hasArea(screen->size())) {
        qCritical() << "Failed to configure display" << outputId << "with output mode" << mode
                    << ". Primary screen is not present";
        return -1;
    }
    const QString screenText = sizeText(screen->size());
    if (mode != QLatin1String("preferred") && mode != screenText)
        qWarning() << "Mismatch actual display resolution" << screenText << "and initial video mode" << mode;
    // The application's own checks; the first pass let every error through.
    if (!parser.parse(QCoreApplication::arguments())) {
        // A misspelt option ends the run only here, with its message on stderr and status 1; a
        // missing -o or -v has been reported before this.
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 1;
    }

    std::unique_ptr<renderlib::CustomVideoWidget> widget(new renderlib::CustomVideoWidget());
    std::unique_ptr<AudioMeterGLWidget> meter; // an overlay the widget does not own
    widget->setGeometry(screen->geometry());
    widget->setBackgroundColor(QColor(parser.value(QStringLiteral("bgcolor"))));
    widget->setAspectRatioMode(parser.isSet(QStringLiteral("keep-ar")) ? Qt::KeepAspectRatio : Qt::IgnoreAspectRatio);
    widget->setViewport(parse::stringToRectF(parser.value(QStringLiteral("viewport"))));
    widget->setMirrored(parser.isSet(QStringLiteral("mirrored")));
    widget->showFullScreen();

    const int noSignalDelay = parser.value(QStringLiteral("ns-delay")).toInt(&ok, 10);
    if (!ok) {
        qCritical() << "No signal delay is not a number";
        return -1;
    }
    // The renderer is handed the widget as a bare pointer, so the teardown at the end removes the
    // renderer first.
    std::unique_ptr<VideoRenderer> renderer(
        new VideoRenderer(widget.get(), parser.value(QStringLiteral("no-signal")), noSignalDelay, autoMode));
    QObject::connect(renderer.get(), &VideoRenderer::quit, app.get(), &QCoreApplication::quit);

    const QString rateText = parser.value(QStringLiteral("framerate"));
    const double rate = rateText.toDouble(&ok);
    if (!ok || rate < 0.1 || rate > 200) {
        qCritical() << "Frame rate is not a number or has invalid value:" << rateText;
        return -1;
    }
    if (parser.isSet(QStringLiteral("force-framerate")))
        videoSource->setVideoFrameRate(rate);

    // Expects two numbers with a comma between them. Any other count of parts leaves the source's
    // range as it is, and a part that is not a number counts as 0: ",80" gives 0 and 80.
    const QString desync = parser.value(QStringLiteral("rt-desync"));
    if (!desync.isEmpty()) {
        const QStringList bounds = desync.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (bounds.size() == 2)
            videoSource->setRealtimeSyncRange(bounds[0].toInt(nullptr, 10), bounds[1].toInt(nullptr, 10));
    }

    // The timeline and the player see the same rounded rate.
    const int rateNum = int(rate * 1000000);
    // Turns the rate into a fraction: 12.5 becomes 12500000 / 1000000, and digits past the sixth
    // decimal are cut off. The upper limit of 200 gives 200000000, which still fits an int.
    const int rateDen = 1000000;
    const double notifyRate = double(rateNum) / rateDen;
    // Created in either case but started only when audio is enabled, so the shutdown below asks
    // the same question before it waits.
    std::unique_ptr<QThread> audioThread(new QThread());
    audioThread->setObjectName(QStringLiteral("Audio Player"));
    std::unique_ptr<VideoTimeline> timeline(new VideoTimeline(videoSource, rateNum, rateDen));

    QString audioDevice = parser.value(QStringLiteral("audio-output"));
    const bool audioEnabled = !audioDevice.isEmpty();
    // A bare pointer, since the instance comes from getInstance() and main never deletes it.
    AudioPlayer* player = nullptr;
    if (audioEnabled) {
        if (audioDevice == QLatin1String("auto")) {
            audioDevice = output.audio;
            if (audioDevice.isEmpty()) {
                qCritical() << "Display does not have an associated audio playback device";
                return -1;
            }
        }
        qDebug() << "Checking available audio devices...";
        bool found = false;
        for (const QAudioDeviceInfo& device : QAudioDeviceInfo::availableDevices(QAudio::AudioOutput)) {
            qDebug() << device.deviceName();
            if (device.deviceName() == audioDevice) {
                found = true;
                break;
            }
        }
        if (!found) {
            qCritical() << "Audio playback device with name" << audioDevice << "is not found";
            return -1;
        }
        if (!audioSource) {
            qCritical() << "Audio shared memory name is required (-a)";
            return -1;
        }
        qDebug() << "Audio is enabled. Using audio output:" << audioDevice;
        player = AudioPlayer::getInstance();
        player->setWaveformFile(parser.value(QStringLiteral("waveform")));
        // Direct, so the handler runs at once in the thread that emits the signal, and postQuit
        // carries the request over to the GUI thread.
        QObject::connect(
            player, &AudioPlayer::playerStopped, player,
            [] {
                qDebug() << "Audio playback has been unexpectedly stopped";
                postQuit();
            },
            Qt::DirectConnection);

        // The empty default does not convert, so the player keeps its own limit. 40 ms is passed
        // on as 40000, multiplied in 64 bits so that no value overflows.
        const int maxSyncDelay = parser.value(QStringLiteral("max-sync-delay")).toInt(&ok, 10);
        if (ok && maxSyncDelay > 0) {
            qDebug() << "Set max sync delay in" << maxSyncDelay << "ms";
            player->setMaxDelay(qint64(maxSyncDelay) * 1000);
        }
        const QString volumeText = parser.value(QStringLiteral("volume"));
        int volume = volumeText.toInt(&ok, 10);
        if (!ok || volume < 0 || volume > 100) {
            qWarning() << "Incorrect audio volume (will be set to 100) (" << volumeText << ")";
            volume = 100;
        }
        // 75 becomes 0.75; with an integer 100 every volume below full would come out as 0.
        player->setVolume(volume / 100.0);
        if (!player->setDevice(audioDevice)) {
            qCritical() << "Failed to output audio playback device" << audioDevice;
            return -1;
        }
        // From here on the player's queued calls run on the audio thread. The direct setDelay call
        // below is still fine, since that thread is not started until everything is connected.
        player->moveToThread(audioThread.get());
        // QThread emits started from the new thread, so a direct connection runs the wait there
        // and not on the GUI thread. audioSource is captured by reference, which holds because
        // main waits for the thread before that variable goes.
        QObject::connect(
            audioThread.get(), &QThread::started, player,
            [player, &audioSource, notifyRate] { startAudioWhenDisplayReady(player, audioSource, notifyRate); },
            Qt::DirectConnection);
        // The empty default would not convert, hence the isSet test. Unlike a bad volume, a bad
        // delay ends the run.
        if (parser.isSet(QStringLiteral("delay"))) {
            const QString delayText = parser.value(QStringLiteral("delay"));
            const int delay = delayText.toInt(&ok, 10);
            if (!ok) {
                qCritical() << "Incorrect delay value (" << delayText << ")";
                return -1;
            }
            player->setDelay(qint64(delay) * 1000);
        }
        if (parser.isSet(QStringLiteral("no-sync"))) {
            qDebug() << "A/V sync disabled";
        } else {
            qDebug() << "A/V sync by audio";
            // This connection is all that ties the timeline to the player: reports of played audio
            // adjust it, and its ticks request the frames. With "no-sync" it is left out.
            QObject::connect(player, &AudioPlayer::audioPlayed, timeline.get(), &VideoTimeline::adjustReadPosition);
        }
        // Direct, so the request is made in the thread that emits the tick, without a detour
        // through an event queue.
        QObject::connect(timeline.get(), &VideoTimeline::tick, videoSource.data(), &MediaSource::requestVideo,
                         Qt::DirectConnection);
        QObject::connect(videoSource.data(), &MediaSource::videoReady, renderer.get(), &VideoRenderer::render);
        meter.reset(setupAudioMeter(widget.get(), parser));
        if (meter) {
            // With playback on, the meter is paced by the player and not by the timeline: each
            // report of played audio asks the source for a block, which comes back through
            // audioReady.
            QObject::connect(player, &AudioPlayer::audioPlayed, audioSource.data(), &MediaSource::requestAudio);
            connectAudioMeter(audioSource.data(), meter.get(), notifyRate);
        }
    } else {
        qDebug() << "Audio playback is disabled";
        meter.reset(setupAudioMeter(widget.get(), parser));
        if (meter) {
            // Without playback the channel name is optional until a meter needs levels from it.
            if (!audioSource) {
                qCritical() << "Audio shared memory name is required (-a)";
                return -1;
            }
            // One channel for both picture and sound: a single request per tick fetches the two
            // together. With separate channels each tick makes two requests with the same
            // timestamp.
            if (audioSource->name() == videoSource->name()) {
                QObject::connect(timeline.get(), &VideoTimeline::tick, videoSource.data(),
                                 &MediaSource::requestVideoAudio, Qt::DirectConnection);
            } else {
                // The lambda copies these shared pointers, so both sources live at least as long
                // as the connection.
                QSharedPointer<MediaSource> video = videoSource;
                QSharedPointer<MediaSource> audio = audioSource;
                QObject::connect(
                    timeline.get(), &VideoTimeline::tick, timeline.get(),
                    [video, audio](qint64 timestamp) {
                        video->requestVideo(timestamp);
                        audio->requestAudio(timestamp);
                    },
                    Qt::DirectConnection);
            }
            connectAudioMeter(audioSource.data(), meter.get(), notifyRate);
        } else {
            QObject::connect(timeline.get(), &VideoTimeline::tick, videoSource.data(), &MediaSource::requestVideo,
                             Qt::DirectConnection);
        }
        QObject::connect(videoSource.data(), &MediaSource::videoReady, renderer.get(), &VideoRenderer::render);
    }

    std::unique_ptr<StatusMonitor> monitor(new StatusMonitor());
    monitor->setSysinfoPath(parser.value(QStringLiteral("sysinfo")));
    QObject::connect(
        monitor.get(), &StatusMonitor::disconnected, monitor.get(),
        [] {
            qInfo() << "Output display has been disconnected";
            postQuit();
        },
        Qt::DirectConnection);
    // Started after its handler is connected, so that an early disconnect is not missed.
    monitor->start(1000);

    if (audioEnabled)
        audioThread->start(QThread::HighPriority);
    timeline->start();
    const int result = app->exec();

    if (audioEnabled) {
        // Ends a start handler still waiting for the display; the output is
        // stopped on its own thread before that thread's loop ends.
        audioThread->requestInterruption();
        // A bare pointer for the lambda, which cannot copy a unique_ptr. The call is queued to the
        // player's thread: if the start handler is still polling there, the interruption lets it
        // return, the event loop begins and then runs this call.
        QThread* thread = audioThread.get();
        QMetaObject::invokeMethod(
            player,
            [player, thread] {
                player->stop();
                thread->quit();
            },
            Qt::QueuedConnection);
        // Blocks until the audio thread has ended, so the player is stopped before the timeline
        // and the thread object are deleted.
        audioThread->wait();
    }
    // The same order in which an early return destroys them, the reverse of their declaration.
    // Done by hand here, it puts the last log line after the teardown.
    monitor.reset();
    timeline.reset();
    audioThread.reset();
    renderer.reset();
    meter.reset();
    widget.reset();
    qInfo() << "Stopped with code" << result;
    return result;
}
