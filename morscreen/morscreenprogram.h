#pragma once

#include <QGraphicsProxyWidget>
#include <QPointer>

#include <memory>

#include "morscreenoptions.h"

class MainWindow;
class QGraphicsView;
class QMorScreenApplication;

// The front panel's start-up after the command line: backlight, inactivity
// and audio set-up, the main window shown full screen or rotated inside a
// graphics view. Destroying it destroys the window, which saves the panel's
// state.
class MorScreenProgram {
public:
    MorScreenProgram(QMorScreenApplication& app, const MorScreenOptions& options);
    ~MorScreenProgram();
    MorScreenProgram(const MorScreenProgram&) = delete;
    MorScreenProgram& operator=(const MorScreenProgram&) = delete;

    // Starts the screen controller and loads the configuration once; the
    // event loop comes next.
    void start();

    MainWindow* window() const { return mWindow.get(); }
    // The rotated view; null without rotation.
    QGraphicsView* view() const { return mView.get(); }

private:
    QMorScreenApplication& mApp;
    std::unique_ptr<MainWindow> mWindow;
    std::unique_ptr<QGraphicsView> mView;
    QPointer<QGraphicsProxyWidget> mProxy;
};
