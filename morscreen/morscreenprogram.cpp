/*
 * Brings the panel up from the parsed options: backlight, inactivity timeout and audio are set
 * first, then the window is built and shown either directly or inside a rotated graphics view.
 * From there the application object's signals wake, idle and close it. With rotation, window,
 * scene and proxy hold on to each other, so the destructor takes them apart in a fixed order.
 */
#include "morscreenprogram.h"

#include <QFileInfo>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>

#include "audioplayer.h"
#include "logger.h"
#include "mainwindow.h"
#include "qmorscreenapplication.h"

MorScreenProgram::MorScreenProgram(QMorScreenApplication& app, const MorScreenOptions& options)
    : mApp(app)
{
    if (!options.backlightCtl.isEmpty())
        app.setBacklightControl(options.backlightCtl, options.backlightLevel, true);
    app.setInactivityTimeout(options.timeoutMs);
    if (!options.audioOut.isEmpty()) {
        AudioPlayer* player = AudioPlayer::getInstance();
        player->setDevice(options.audioOut);
        // Delay and waveform count only together with an audio device; a delay of 0 or less leaves
        // the player's own setting alone.
        if (options.maxSyncDelay > 0)
            player->setMaxDelay(options.maxSyncDelay);
        // The flag is tested instead of the text, so an empty file name can still reach the
        // player.
        if (options.waveformGiven)
            player->setWaveformFile(options.waveform);
    }

    mWindow.reset(new MainWindow(Qt::SwipeGesture, options.features));
    QObject::connect(&app, &QMorvaneApplication::active, mWindow.get(), &MainWindow::activate);
    QObject::connect(&app, &QMorvaneApplication::inactivityTimeout, mWindow.get(),
                     &MainWindow::deactivate);

    // Without rotation the window is the top-level widget itself; mView and mProxy stay null,
    // which the destructor allows for.
    if (options.rotate == 0) {
        QObject::connect(&app, &QMorvaneApplication::signalTERM, mWindow.get(), &QWidget::close);
        QObject::connect(&app, &QMorvaneApplication::signalINT, mWindow.get(), &QWidget::close);
        mWindow->setWindowState(Qt::WindowFullScreen);
        mWindow->show();
        return;
    }

    auto* scene = new QGraphicsScene(mWindow.get());
    mView.reset(new QGraphicsView(scene));
    mView->showFullScreen();
    // The proxy takes ownership of the window although mWindow owns it too. mProxy is kept so that
    // the destructor can undo this.
    mProxy = scene->addWidget(mWindow.get());
    if (!mProxy)
        logger::error("failed to add widget to graphics scene");
    QObject::connect(&app, &QMorvaneApplication::signalTERM, mView.get(), &QWidget::close);
    QObject::connect(&app, &QMorvaneApplication::signalINT, mView.get(), &QWidget::close);
    scene->setBackgroundBrush(QBrush(Qt::black, Qt::SolidPattern));
    mView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mView->setFrameShape(QFrame::NoFrame);
    mView->viewport()->grabGesture(Qt::SwipeGesture);
    mView->viewport()->grabGesture(Qt::TapGesture);
    // Positive degrees turn clockwise: 90 puts the window's top edge at the right of the screen.
    mView->rotate(options.rotate);
    mView->show();
}

MorScreenProgram::~MorScreenProgram()
{
    // The scene is the window's child and its proxy would delete the window:
    // take the window back first, let the view go, then the window.
    if (mProxy)
        mProxy->setWidget(nullptr);
    mView.reset();
    mWindow.reset();
}

void MorScreenProgram::start()
{
    // Icons and buttons are read from "image" in the working folder.
    const QFileInfo pictures(QStringLiteral("image"));
    if (!pictures.isDir())
        logger::warning("Pictures folder '%s' not found: the screens show no icons or picture buttons",
                        qPrintable(pictures.absoluteFilePath()));
    // The window runs first, so the configChanged signal of this first load comes after the
    // controller's start.
    mWindow->run();
    mApp.reloadConfig();
}
