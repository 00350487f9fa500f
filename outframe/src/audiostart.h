#pragma once

#include <QSharedPointer>

class AudioPlayer;
class MediaSource;

// Runs on the audio thread before its event loop: waits for the display
// output to have a video mode, then starts the player on the source. Returns
// without starting when the thread's interruption is requested first.
void startAudioWhenDisplayReady(AudioPlayer* player, QSharedPointer<MediaSource>& source, double notifyRate);
