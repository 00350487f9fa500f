#pragma once

#include <QAudioBuffer>
#include <QColor>
#include <QMetaType>
#include <QRect>
#include <QVector>
#include <QWidget>

#include "audiolevel.h"
#include "customsubwidget.h"
#include "customvideowidget.h"

class QPainter;

// 0 shows the RMS level, any other value the peak level.
enum AudioMeterMode { AudioMeterRms = 0, AudioMeterPeak = 1 };
Q_DECLARE_METATYPE(AudioMeterMode)

// Draws one segmented level bar per audio channel, coloured by loudness band,
// over the whole of its host widget.
class AudioMeterPainter {
public:
    static const float SILENCE_VALUE;
    // Scale start, start of the yellow band, start of the red band, scale end (dB).
    static const float dbThreshold[4];
    static const QColor bandColors[3];
    static const QColor bandColorsPassive[3];

    explicit AudioMeterPainter(QWidget* host);
    virtual ~AudioMeterPainter();

    int channels() const { return mLevels.size(); }
    void setChannels(int count);
    Qt::Orientation orientation() const { return mOrientation; }
    void setOrientation(Qt::Orientation orientation);
    int spacing() const { return mSpacing; }
    void setSpacing(int spacing);
    int strokeWidth() const { return mStrokeWidth; }
    void setStrokeWidth(int width);
    int strokeSpacing() const { return mStrokeSpacing; }
    void setStrokeSpacing(int spacing);
    AudioMeterMode mode() const { return mMode; }
    void setMode(AudioMeterMode mode);

    // One level per bar: entry i modulo the input's size; an empty input is silence.
    void updateAudioLevels(const QVector<AudioLevel>& levels);
    // The shown level of each bar in dB.
    const QVector<float>& levels() const { return mLevels; }

    void paint(QPainter& painter);
    void paintBar(QPainter& painter, const QRect& bar, float dB);

private:
    void repaint();

    QWidget* mHost;
    QVector<float> mLevels;
    Qt::Orientation mOrientation = Qt::Horizontal;
    int mSpacing = 2;
    int mStrokeWidth = 1;
    int mStrokeSpacing = 3;
    AudioMeterMode mMode = AudioMeterPeak;
};

// A meter over a host widget class; Parent is the class of its parent.
template <class Base, class Parent>
class AudioMeterWidgetBase : public Base {
public:
    explicit AudioMeterWidgetBase(Parent* parent) : Base(parent), mPainter(new AudioMeterPainter(this)) {}
    ~AudioMeterWidgetBase() override { delete mPainter; }

    AudioMeterPainter* painter() const { return mPainter; }

    int channels() const { return mPainter->channels(); }
    void setChannels(int count) { mPainter->setChannels(count); }
    Qt::Orientation orientation() const { return mPainter->orientation(); }
    void setOrientation(Qt::Orientation orientation) { mPainter->setOrientation(orientation); }
    int spacing() const { return mPainter->spacing(); }
    void setSpacing(int spacing) { mPainter->setSpacing(spacing); }
    int strokeWidth() const { return mPainter->strokeWidth(); }
    void setStrokeWidth(int width) { mPainter->setStrokeWidth(width); }
    int strokeSpacing() const { return mPainter->strokeSpacing(); }
    void setStrokeSpacing(int spacing) { mPainter->setStrokeSpacing(spacing); }
    AudioMeterMode mode() const { return mPainter->mode(); }
    void setMode(AudioMeterMode mode) { mPainter->setMode(mode); }

    // The levels of a 16-bit PCM buffer, one per bar.
    void updateAudioBuffer(const QAudioBuffer& buffer) { mPainter->updateAudioLevels(getRmsMaxDecibels(buffer)); }

protected:
    AudioMeterPainter* mPainter;
};

// The meter widgets' properties, read and written through their painter.
#define AUDIO_METER_PROPERTIES                                                                                         \
    Q_PROPERTY(int channels READ channels WRITE setChannels)                                                           \
    Q_PROPERTY(Qt::Orientation orientation READ orientation WRITE setOrientation)                                      \
    Q_PROPERTY(int spacing READ spacing WRITE setSpacing)                                                              \
    Q_PROPERTY(int strokeWidth READ strokeWidth WRITE setStrokeWidth)                                                  \
    Q_PROPERTY(int strokeSpacing READ strokeSpacing WRITE setStrokeSpacing)                                            \
    Q_PROPERTY(AudioMeterMode mode READ mode WRITE setMode)

class AudioMeterWidget : public AudioMeterWidgetBase<QWidget, QWidget> {
    Q_OBJECT
    AUDIO_METER_PROPERTIES
public:
    explicit AudioMeterWidget(QWidget* parent = nullptr);

public slots:
    void updateAudio(const QAudioBuffer& buffer) { updateAudioBuffer(buffer); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The meter as an overlay of the OpenGL video widget.
class AudioMeterGLWidget : public AudioMeterWidgetBase<renderlib::CustomSubWidget, renderlib::CustomVideoWidget> {
    Q_OBJECT
    AUDIO_METER_PROPERTIES
public:
    explicit AudioMeterGLWidget(renderlib::CustomVideoWidget* parent);

    void paint(QPainter* painter) override;
};
