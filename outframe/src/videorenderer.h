#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVideoFrame>

namespace renderlib {
class CustomVideoWidget;
}

// Decides for every frame the video source emits whether the widget gets
// that frame, the no-signal picture or nothing, and asks the program to quit
// when the frames stop matching the screen in "auto" mode.
class VideoRenderer : public QObject {
    Q_OBJECT
public:
    VideoRenderer(renderlib::CustomVideoWidget* widget, const QString& noSignalPath, int noSignalDelayMs,
                  bool sizeCheck);
    ~VideoRenderer() override;

    const QVideoFrame& noSignalFrame() const { return mNoSignalFrame; }

public slots:
    void render(QVideoFrame frame);

signals:
    void quit();

protected:
    // Hands a frame to the widget.
    virtual void present(const QVideoFrame& frame);

private:
    void renderNoSignal();

    renderlib::CustomVideoWidget* mWidget;
    QVideoFrame mNoSignalFrame;
    int mNoSignalDelay;
    bool mSizeCheck;
    QElapsedTimer mNoSignalTimer;
    QSize mLastFrameSize{-1, -1};
    bool mFirstFrame = true;
    QElapsedTimer mFreezeTimer;
    qint64 mLastStartTime = 0;
};
