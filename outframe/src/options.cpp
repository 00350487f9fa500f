/*
 * Builds the command line from one table: addOptions registers the help option and then one
 * QCommandLineOption for each row, in table order. Values stay text here; the code that reads an
 * option converts and checks it. The long name in a row is the key that code passes to isSet and
 * value.
 */
#include "options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

namespace outframe {

namespace {

struct OptionEntry {
    const char* name;
    // Must not be null, since addOptions reads its first character.
    const char* shortName; // empty: none
    const char* description;
    // This field decides the kind of option: when it is null, addOptions ignores defaultValue and
    // registers one that is merely set or not set.
    const char* valueName; // null: a flag
    // What value() returns when the option is not given. isSet() stays false in that case, so a
    // reader can still tell a given value from the default.
    const char* defaultValue;
};

const OptionEntry optionTable[] = {
    {"video-output", "o", "Video output id", "videooutput", ""},
    {"mode", "m", "Output mode", "mode", "preferred"},
    {"max-resolution", "", "Maximum output resolution", "WxH", ""},
    {"viewport", "", "Output viewport", "rectangle", ""},
    {"mirrored", "", "Mirrored video output", nullptr, nullptr},
    {"video-input", "v", "Input shared memory for video", "name", ""},
    {"audio-input", "a", "Input shared memory for audio", "name", ""},
    {"audio-output", "s", "Audio output id", "audiooutput", ""},
    {"framerate", "f", "Output frame rate", "fps", "30"},
    {"force-framerate", "", "Force input frame", nullptr, nullptr},
    {"bgcolor", "", "Background color", "color", "#000000"},
    {"no-signal", "", "No signal image", "name", ""},
    {"ns-delay", "", "No signal delay (ms)", "ms", "2500"},
    {"keep-ar", "", "Keep aspect ratio", nullptr, nullptr},
    {"delay", "", "Playback delay (buffer size) (ms)", "ms", ""},
    {"volume", "", "Audio level (volume) for player", "volume", "100"},
    {"am-pos", "", "Audio meter position", "ampos", ""},
    {"am-size", "", "Audio meter size", "amsize", "15"},
    {"am-orient", "", "Orientation of audio meter", "amorient", "horizontal"},
    {"am-chan-num", "", "Number of audio channels", "amchannum", "2"},
    {"rt-desync", "", "Realtime desynchronization threshold", "threshold", ""},
    {"sysinfo", "", "sysinfo reporting key", "path", ""},
    {"timeout", "", "Automatically quit after timeout", "seconds", "0"},
    {"no-sync", "", "Disable audio/video sync", nullptr, nullptr},
    {"max-sync-delay", "", "Max difference between system clock and audio pts", "max-sync-delay", ""},
    {"loglevel", "", "Logging level", "level", "info"},
    {"vstd", "", "Output log to stdout", nullptr, nullptr},
    {"logname", "", "Application log name", "name", ""},
    {"waveform", "", "Waveform raw data", "waveform", ""},
};

} // namespace

void addOptions(QCommandLineParser& parser)
{
    parser.addHelpOption();
    for (const OptionEntry& entry : optionTable) {
        // Both names lead to the same option: "-o X" and "--video-output X" are each read back
        // through value("video-output").
        QStringList names;
        if (*entry.shortName)
            names << QString::fromLatin1(entry.shortName);
        names << QString::fromLatin1(entry.name);
        if (entry.valueName)
            parser.addOption(QCommandLineOption(names, QString::fromLatin1(entry.description),
                                                QString::fromLatin1(entry.valueName),
                                                QString::fromLatin1(entry.defaultValue)));
        else
            parser.addOption(QCommandLineOption(names, QString::fromLatin1(entry.description)));
    }
}

} // namespace outframe
