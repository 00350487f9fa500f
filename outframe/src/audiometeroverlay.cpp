/*
 * Creates the audio meter from the command line options and keeps its levels current.
 * setupAudioMeter computes size and place from the widget's width and height at the moment of the
 * call, so the widget needs its final geometry first. connectAudioMeter then hangs a feed object
 * between the source's audioReady signal and the meter: new buffers become levels, and a timer
 * clears the meter once they stop moving on.
 */
#include "audiometeroverlay.h"

#include <QAudioBuffer>
#include <QCommandLineParser>
#include <QDebug>
#include <QTimer>

#include "audiolevel.h"
#include "audiometer.h"
#include "customvideowidget.h"
#include "mediasource.h"

AudioMeterGLWidget* setupAudioMeter(renderlib::CustomVideoWidget* widget, const QCommandLineParser& parser)
{
    const QString position = parser.value(QStringLiteral("am-pos"));
    if (position.isEmpty())
        return nullptr;
    const int W = widget->width();
    const int H = widget->height();
    auto* meter = new AudioMeterGLWidget(widget);

    const QString sizeText = parser.value(QStringLiteral("am-size"));
    bool ok = false;
    int percent = sizeText.toInt(&ok, 10);
    if (!ok || percent < 0 || percent > 100) {
        qWarning() << "Percent value is not a number or has an invalid range" << sizeText;
        percent = 15;
    }
    // From the width for both orientations; 64 bits so that no width overflows.
    const int length = int(qint64(W) * percent / 100);
    // A fifth of the length: at a width of 1920 and 15 percent the bar is 288 long and 57 thick.
    const int thickness = int(qint64(W) * percent / 500);
    const int margin = W / 100;

    int w = length;
    int h = thickness;
    const QString orientation = parser.value(QStringLiteral("am-orient"));
    if (orientation == QLatin1String("vertical")) {
        meter->painter()->setOrientation(Qt::Vertical);
        w = thickness;
        h = length;
    } else if (orientation != QLatin1String("horizontal")) {
        qWarning() << "Invalid orientation value" << orientation
                   << "(must be 'vertical' or 'horizontal', will be used default value)";
    }

    if (position == QLatin1String("left-top"))
        meter->setGeometry(margin, margin, w, h);
    else if (position == QLatin1String("left-bottom"))
        meter->setGeometry(margin, H - margin - h, w, h);
    else if (position == QLatin1String("right-top"))
        meter->setGeometry(W - w - margin, margin, w, h);
    else if (position == QLatin1String("right-bottom"))
        meter->setGeometry(W - w - margin, H - margin - h, w, h);
    else
        qWarning() << "Invalid audio meter placement option" << position;

    const QString channelsText = parser.value(QStringLiteral("am-chan-num"));
    int channels = channelsText.toInt(&ok, 10);
    if (!ok || channels < 0) {
        qWarning() << "Number of audio channels is invalid" << channelsText;
        channels = 2;
    }
    meter->painter()->setChannels(channels);
    return meter;
}

namespace {

// A lost source answers with nothing, or again and again with the newest
// block it still holds: only audio that moves on lights the meter, and
// without it for a few requests the meter shows silence.
class MeterFeed : public QObject {
public:
    // The meter is the parent and deletes the feed with itself, so the feed needs no other owner.
    MeterFeed(AudioMeterGLWidget* meter, int staleMs) : QObject(meter), mMeter(meter)
    {
        mStale.setSingleShot(true);
        mStale.setInterval(staleMs);
        connect(&mStale, &QTimer::timeout, this, [this] { mMeter->painter()->updateAudioLevels({}); });
    }

    void take(const QAudioBuffer& buffer)
    {
        // Silences at once instead of waiting for the timer. Clearing mFresh lets the next valid
        // buffer count as new even if it starts at the same time as the last one.
        if (!buffer.isValid()) {
            mStale.stop();
            mMeter->painter()->updateAudioLevels({});
            mFresh = false;
            return;
        }
        // A repeated block does not restart the timer, so repeats alone run into silence.
        if (mFresh && buffer.startTime() == mLastStart)
            return;
        mFresh = true;
        mLastStart = buffer.startTime();
        mMeter->painter()->updateAudioLevels(getRmsMaxDecibels(buffer));
        mStale.start();
    }

private:
    AudioMeterGLWidget* mMeter;
    QTimer mStale;
    bool mFresh = false;
    qint64 mLastStart = 0;
};

} // namespace

// At 2 requests a second the limit is 1500 ms; at 30 it would be 100 ms, so the floor of 500
// applies. A rate of zero or less skips the division.
void connectAudioMeter(MediaSource* source, AudioMeterGLWidget* meter, double requestRate)
{
    // Three requests' time, and never less than half a second.
    const int staleMs = requestRate > 0 ? int(qBound(500.0, 3000.0 / requestRate, 60000.0)) : 500;
    auto* feed = new MeterFeed(meter, staleMs);
    // With the default connection type, take runs in the thread the feed lives in, which its timer
    // requires.
    QObject::connect(source, &MediaSource::audioReady, feed, &MeterFeed::take);
}
