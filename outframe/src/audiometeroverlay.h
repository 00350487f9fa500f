#pragma once

class AudioMeterGLWidget;
class MediaSource;
class QCommandLineParser;

namespace renderlib {
class CustomVideoWidget;
}

// The audio meter overlay of the video widget, placed from the options
// "am-pos", "am-size", "am-orient" and "am-chan-num" on a widget of the
// screen's size; null without "am-pos". Bad values warn and fall back.
AudioMeterGLWidget* setupAudioMeter(renderlib::CustomVideoWidget* widget, const QCommandLineParser& parser);

// Feeds the meter the levels of the audio buffers the source delivers,
// about requestRate times a second. A source that is lost delivers no new
// audio: the meter then falls to silence.
void connectAudioMeter(MediaSource* source, AudioMeterGLWidget* meter, double requestRate);
