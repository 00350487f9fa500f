/*
 * Turns the command line into one filled MorScreenOptions value. The options are declared first,
 * then the arguments are parsed, then the results are read out as switches, text or numbers.
 * Unknown arguments and unreadable numbers do not stop this; the fields take what could be read or
 * a fallback value.
 */
#include "morscreenoptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <climits>

namespace {

// Text that is empty, not a decimal number or out of range gives 0, since no error flag is asked
// for; "12s" gives 0, not 12.
int toInt(const QString& text) { return text.toInt(nullptr, 10); }

} // namespace

MorScreenOptions MorScreenOptions::parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption showInfo({"i", "showinfo"}, "enable show info");
    const QCommandLineOption switchLayouts({"l", "switchlayouts"}, "enable switch layouts");
    const QCommandLineOption showSettings({"s", "showsettings"}, "enable show settings");
    const QCommandLineOption showPreview({"c", "showpreview"}, "enable show preview");
    const QCommandLineOption recordControl({"r", "recordcontrol"}, "enable record control");
    const QCommandLineOption timeout({"t", "timeout"}, "inactivity timeout.", "seconds", "0");
    const QCommandLineOption singleTouch({"m", "singletouch"}, "single touch screen mode",
                                         "string");
    const QCommandLineOption audioOut({"a", "audio_out"}, "audio output device", "string");
    const QCommandLineOption waveform("waveform", "Waveform raw data", "waveform");
    const QCommandLineOption maxSyncDelay(
        "max-sync-delay", "Max difference between system clock and audio pts", "max-sync-delay");
    const QCommandLineOption rotate("rotate", "Rotate screen", "degree", "0");
    const QCommandLineOption backlightCtl("backlight-ctl", "program to control backlight", "path");
    const QCommandLineOption backlight({"b", "backlight"}, "screen backlight level", "level",
                                       "128");
    parser.addOptions({showInfo, switchLayouts, showSettings, showPreview, recordControl, timeout,
                       singleTouch, audioOut, waveform, maxSyncDelay, rotate, backlightCtl,
                       backlight});
    // Only parsed, never processed: nothing here stops the program or prints.
    parser.parse(arguments);

    MorScreenOptions options;
    options.features[FeaturePreview] = !parser.isSet(showPreview);
    options.features[FeatureInfo] = parser.isSet(showInfo);
    options.features[FeatureSwitchLayouts] = parser.isSet(switchLayouts);
    options.features[FeatureSettings] = parser.isSet(showSettings);
    options.features[FeatureRecordControl] = parser.isSet(recordControl);
    // A repeated option yields its last value. A missing or different word leaves both
    // single-touch features off, and no word sets both.
    const QString mode = parser.value(singleTouch);
    options.features[FeatureSingleTouchStart] = mode == QLatin1String("start");
    options.features[FeatureSingleTouchLocked] = mode == QLatin1String("locked");

    // Seconds to milliseconds without overflowing; QTimer takes at most INT_MAX.
    const qint64 ms = qint64(toInt(parser.value(timeout))) * 1000;
    // For example, 3000000 seconds make 3000000000 ms, which exceeds an int and is cut to
    // 2147483647.
    options.timeoutMs = int(qBound<qint64>(INT_MIN, ms, INT_MAX));
    options.audioOut = parser.value(audioOut);
    // Tells an option given with an empty value from one not given, as both read as empty text.
    options.waveformGiven = parser.isSet(waveform);
    options.waveform = parser.value(waveform);
    // Has no default, so a missing option gives 0.
    options.maxSyncDelay = toInt(parser.value(maxSyncDelay));
    options.rotate = toInt(parser.value(rotate));
    options.backlightCtl = parser.value(backlightCtl);
    // A missing option gives 128, an unreadable one 0.
    options.backlightLevel = toInt(parser.value(backlight));
    return options;
}
