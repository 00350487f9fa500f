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

// Feeds the meter the levels of every audio buffer the source delivers.
void connectAudioMeter(MediaSource* source, AudioMeterGLWidget* meter);
