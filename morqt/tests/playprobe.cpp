// Test helper: plays a channel's audio on an ALSA device and prints what the
// player reports ("started", "played <timestamp>", "stopped"), one line each.
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "audioplayer.h"
#include "logger.h"
#include "mediasource.h"

// Plays one channel through the shared player and exits with a code that says how it went. A 50 ms
// poll waits until the source has an audio timestamp above zero, then starts the player once. The
// event loop ends with 0 on a played report that follows a stop, 1 when the start fails, or 3
// after 30 seconds; wrong arguments give 2 and a refused device 1.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: morqt_playprobe channel device\n");
        return 2;
    }
    logger::openStdout();
    MediaSource source(QString::fromUtf8(argv[1]));
    AudioPlayer* player = AudioPlayer::getInstance();
    if (!player->setDevice(QString::fromUtf8(argv[2])))
        return 1;
    bool stopped = false;
    QObject::connect(player, &AudioPlayer::audioPlayed, [&](qint64 ts) {
        printf("played %lld\n", static_cast<long long>(ts));
        fflush(stdout);
        // A stop alone does not end the run: the next played report must come first.
        if (stopped)
            app.quit();
    });
    QObject::connect(player, &AudioPlayer::playerStopped, [&] {
        printf("stopped\n");
        fflush(stdout);
        stopped = true;
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (source.getAudioLastTimestamp() <= 0)
            return;
        poll.stop();
        if (!player->start(&source, 25, true))
            app.exit(1);
        printf("started\n");
        fflush(stdout);
    });
    poll.start(50);
    QTimer::singleShot(30000, &app, [&] { app.exit(3); });
    const int status = app.exec();
    AudioPlayer::teardown();
    return status;
}
