/*
 * Turns each frame from the source into a picture for the widget or into nothing. render() passes
 * on valid frames while their start time keeps moving and leaves the rest to renderNoSignal(). Two
 * timers share the same delay: one runs since the start time last moved, the other since valid
 * frames stopped coming.
 */
#include "videorenderer.h"

#include <QDebug>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include "customvideowidget.h"

namespace {

bool hasArea(const QSize& size)
{
    return size.width() >= 1 && size.height() >= 1;
}

} // namespace

VideoRenderer::VideoRenderer(renderlib::CustomVideoWidget* widget, const QString& noSignalPath, int noSignalDelayMs,
                             bool sizeCheck)
    : mWidget(widget), mNoSignalDelay(noSignalDelayMs), mSizeCheck(sizeCheck)
{
    // With no path or a failed load mNoSignalFrame stays invalid, and it is still presented in
    // place of a picture.
    if (noSignalPath.isEmpty())
        return;
    QImage image(noSignalPath);
    if (image.isNull()) {
        qWarning() << "Failed to load no-signal image" << noSignalPath;
        return;
    }
    qDebug() << "Loaded no-singal image" << image;
    // The painters take 32-bit pictures, not palettes.
    if (image.format() == QImage::Format_Indexed8)
        image = image.convertToFormat(QImage::Format_ARGB32);
    mNoSignalFrame = QVideoFrame(image);
    mNoSignalFrame.setStartTime(0);
    qDebug() << mNoSignalFrame;
}

VideoRenderer::~VideoRenderer()
{
    qDebug() << "VideoRenderer was destroyed";
    mNoSignalFrame = QVideoFrame();
}

void VideoRenderer::present(const QVideoFrame& frame)
{
    if (mWidget)
        mWidget->updateFrame(frame);
}

void VideoRenderer::render(QVideoFrame frame)
{
    if (frame.isValid()) {
        const QSize size = frame.size();
        if (size != mLastFrameSize) {
            // The first size is accepted unchecked, since mLastFrameSize starts as -1x-1. After
            // 1920x1080 on an 800x600 screen, 1280x720 quits but 800x600 goes on.
            if (mSizeCheck && hasArea(mLastFrameSize)) {
                QScreen* screen = QGuiApplication::primaryScreen();
                if (screen && screen->size() != size) {
                    qInfo() << "Shm frame size has been changed from" << mLastFrameSize << "to" << size
                            << "and does not match output resolution" << screen->size();
                    emit quit();
                    return;
                }
            }
            if (hasArea(mLastFrameSize))
                qDebug() << "Shm frame size has been changed from" << mLastFrameSize << "to" << size;
        }
        // Frozen frames are valid too and reset this timer each time, so a freeze leaves the last
        // picture up and does not bring the no-signal one.
        mNoSignalTimer.invalidate();
        mLastFrameSize = size;
        if (frame.startTime() != mLastStartTime) {
            if (mFirstFrame)
                mFirstFrame = false;
            else
                mLastStartTime = frame.startTime();
            mFreezeTimer.start();
        }
        // A frame whose start time has not moved for the delay is frozen video.
        if (mFreezeTimer.isValid() && !mFreezeTimer.hasExpired(mNoSignalDelay)) {
            present(frame);
            return;
        }
    }
    renderNoSignal();
}

// If nothing came before, the picture is presented at once. After video the first call only starts
// the timer, and the picture follows on calls made after the delay has passed.
void VideoRenderer::renderNoSignal()
{
    if (mNoSignalTimer.isValid()) {
        if (mNoSignalTimer.hasExpired(mNoSignalDelay))
            present(mNoSignalFrame);
        return;
    }
    if (mFirstFrame) {
        mFirstFrame = false;
        qDebug() << "No signal frame" << mNoSignalFrame;
        present(mNoSignalFrame);
    }
    mNoSignalTimer.start();
}
