/*
 * Polls the output's video mode every 50 ms while its size is 0x0; each round first reads the
 * thread's interruption flag, so a request ends the wait after about one sleep at most.
 */
#include "audiostart.h"

#include <QThread>

#include "audioplayer.h"
#include "extdisplay.h"
#include "mediasource.h"

void startAudioWhenDisplayReady(AudioPlayer* player, QSharedPointer<MediaSource>& source, double notifyRate)
{
    for (;;) {
        if (QThread::currentThread()->isInterruptionRequested())
            return;
        const QSize size = extdisplay::getCurrentOutputVideoMode().size;
        if (size.width() == -1 && size.height() == 1)
            return;
        if (size.width() == 0 && size.height() == 0) {
            QThread::msleep(50);
            continue;
        }
        // Not strict: a source without audio plays silence.
        player->start(source.data(), notifyRate, false);
        return;
    }
}
