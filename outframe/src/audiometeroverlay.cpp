#include "audiometeroverlay.h"

#include <QCommandLineParser>
#include <QDebug>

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

void connectAudioMeter(MediaSource* source, AudioMeterGLWidget* meter)
{
    QObject::connect(source, &MediaSource::audioReady, meter, [meter](const QAudioBuffer& buffer) {
        meter->painter()->updateAudioLevels(getRmsMaxDecibels(buffer));
    });
}
