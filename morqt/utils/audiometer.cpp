/*
 * Draws audio levels as bars of coloured segments. New levels are reduced to one value per bar and
 * the host is asked to update; a later paint() divides the host's area among the bars and
 * paintBar() draws each. The plain widget and the GL overlay both hand their QPainter to this
 * code. Without a host, paint() draws nothing, but paintBar() still works.
 */
#include "audiometer.h"

#include <QPaintEvent>
#include <QPainter>

#include <cmath>

const float AudioMeterPainter::SILENCE_VALUE = -100.0f;
const float AudioMeterPainter::dbThreshold[4] = {-60.0f, -18.0f, -9.0f, 0.0f};
const QColor AudioMeterPainter::bandColors[3] = {QColor(0, 255, 0), QColor(255, 255, 0), QColor(255, 0, 0)};
const QColor AudioMeterPainter::bandColorsPassive[3] = {QColor(96, 96, 96), QColor(48, 48, 48), QColor(48, 48, 48)};

AudioMeterPainter::AudioMeterPainter(QWidget* host) : mHost(host), mLevels(2, SILENCE_VALUE) {}

AudioMeterPainter::~AudioMeterPainter() = default;

void AudioMeterPainter::repaint()
{
    if (mHost)
        mHost->update();
}

void AudioMeterPainter::setChannels(int count)
{
    count = qMax(0, count);
    if (count == mLevels.size())
        return;
    mLevels.resize(count);
    mLevels.fill(SILENCE_VALUE);
    repaint();
}

void AudioMeterPainter::setOrientation(Qt::Orientation orientation)
{
    if (orientation == mOrientation)
        return;
    mOrientation = orientation;
    repaint();
}

void AudioMeterPainter::setSpacing(int spacing)
{
    if (spacing == mSpacing)
        return;
    mSpacing = spacing;
    repaint();
}

void AudioMeterPainter::setStrokeWidth(int width)
{
    if (width == mStrokeWidth)
        return;
    mStrokeWidth = width;
    repaint();
}

void AudioMeterPainter::setStrokeSpacing(int spacing)
{
    if (spacing == mStrokeSpacing)
        return;
    mStrokeSpacing = spacing;
    repaint();
}

void AudioMeterPainter::setMode(AudioMeterMode mode)
{
    if (mode == mMode)
        return;
    mMode = mode;
    repaint();
}

void AudioMeterPainter::updateAudioLevels(const QVector<AudioLevel>& levels)
{
    for (int i = 0; i < mLevels.size(); i++) {
        if (levels.isEmpty()) {
            mLevels[i] = SILENCE_VALUE;
            continue;
        }
        // With fewer channels than bars the channels repeat: a single one gives i % 1 = 0 for
        // every bar. Surplus channels are not read.
        const AudioLevel& level = levels[i % levels.size()];
        mLevels[i] = mMode != AudioMeterRms ? level.max : level.rms;
    }
    repaint();
}

void AudioMeterPainter::paint(QPainter& painter)
{
    const int n = mLevels.size();
    if (n == 0 || !mHost)
        return;
    const int W = mHost->width();
    const int H = mHost->height();
    const int s = mSpacing;
    for (int i = 0; i < n; i++) {
        QRect bar;
        // The n bars share what the n - 1 gaps leave: H = 30, s = 2, n = 2 gives 14 rows each,
        // from 0 and 16.
        if (mOrientation == Qt::Horizontal)
            bar = QRect(0, ((s + H) * i) / n, W, (H - (n - 1) * s) / n);
        else
            bar = QRect(((s + W) * i) / n, 0, (W - (n - 1) * s) / n, H);
        paintBar(painter, bar, mLevels[i]);
    }
}

void AudioMeterPainter::paintBar(QPainter& painter, const QRect& bar, float dB)
{
    const bool horizontal = mOrientation == Qt::Horizontal;
    const int length = horizontal ? bar.width() : bar.height();
    if (length < 0)
        return;
    int limit[3];
    // Maps -60 dB to 0 and 0 dB to the full length: 100 pixels give limits of 70, 85 and 100.
    for (int k = 0; k < 3; k++)
        limit[k] = int(std::ceil((double(dbThreshold[k + 1] / 60.0f) + 1.0) * length));
    const int position = int(std::floor((double(dB / 60.0f) + 1.0) * length));

    // A step below one pixel would never leave the bar.
    const int step = qMax(1, mStrokeWidth + mStrokeSpacing);
    int band = 0;
    for (int o = 0; o <= length; o += step) {
        bool lit = position > o - mStrokeSpacing / 2;
        // The first segment of a band also lights if the level is above the band's threshold, as
        // rounding could hide it: -17 dB on 100 pixels is position 71, not enough for offset 72
        // with a spacing of 3.
        if (band < 2 && limit[band] < o) {
            band++;
            lit = lit || dB > dbThreshold[band];
        }
        QRect segment;
        if (horizontal)
            segment = QRect(QPoint(bar.left() + o, bar.top()), QPoint(bar.left() + o + mStrokeWidth - 1, bar.bottom()));
        else
            segment = QRect(QPoint(bar.left(), bar.bottom() - o - mStrokeWidth + 1), QPoint(bar.right(), bar.bottom() - o));
        // The shadow goes first, so that the segment covers all but its right and bottom edge.
        painter.fillRect(segment.translated(1, 1), Qt::black);
        painter.fillRect(segment, lit ? bandColors[band] : bandColorsPassive[band]);
    }
}

AudioMeterWidget::AudioMeterWidget(QWidget* parent) : AudioMeterWidgetBase<QWidget, QWidget>(parent) {}

void AudioMeterWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setClipRegion(event->region());
    mPainter->paint(painter);
}

AudioMeterGLWidget::AudioMeterGLWidget(renderlib::CustomVideoWidget* parent)
    : AudioMeterWidgetBase<renderlib::CustomSubWidget, renderlib::CustomVideoWidget>(parent)
{
}

void AudioMeterGLWidget::paint(QPainter* painter)
{
    mPainter->paint(*painter);
}
