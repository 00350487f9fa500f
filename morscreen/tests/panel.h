// The front panel as the screen controller tests drive it: a main window
// with its controller over the test's configuration tree, started as the
// entry point starts it, and helpers to describe what it shows.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

#include "controller/channelpreviewcontroller.h"
#include "controller/screenscontroller.h"
#include "mainwindow.h"
#include "morscreentest.h"
#include "screens/allscreens.h"

namespace morscreentest {

using State = ScreensController::State;
using Stack = std::vector<State>;

inline Tree& tree()
{
    static Tree instance;
    return instance;
}

inline Doubles& doubles()
{
    static Doubles instance;
    return instance;
}

// Channel ids of this run: the pid, then the given digits.
inline QString id(const char* digits) { return QString::number(::getpid()) + QLatin1String(digits); }

inline QByteArray channelLines(const QStringList& suffixes, const QByteArray& extra = QByteArray())
{
    QByteArray lines;
    for (const QString& s : suffixes)
        lines += "::feednode" + id(qPrintable(s)).toUtf8() + ":CODEC::h264\n";
    return lines + extra;
}

inline QByteArray savedState(const QByteArray& screen, const QString& channel = QString())
{
    QByteArray lines = "::morscreen/state:SAVED_SCREEN::" + screen + "\n";
    if (!channel.isEmpty())
        lines += "::morscreen/state:SAVED_CHANNEL_ID::" + channel.toUtf8() + "\n";
    return lines;
}

inline FeatureSet features(std::initializer_list<int> bits)
{
    FeatureSet set;
    for (int bit : bits)
        set.set(std::size_t(bit));
    return set;
}

inline const FeatureSet allScreens = features({FeaturePreview, FeatureInfo, FeatureSwitchLayouts, FeatureSettings});

inline std::string describe(const Stack& stack)
{
    std::string text = "[";
    for (State s : stack)
        text += " " + ScreensController::stateName(s).toStdString();
    return text + " ]";
}

// Every text shown on a screen: labels and visible buttons.
inline QStringList texts(QWidget* screen)
{
    QStringList result;
    if (!screen)
        return result;
    for (QLabel* label : screen->findChildren<QLabel*>())
        if (!label->text().isEmpty())
            result << label->text();
    for (QPushButton* button : screen->findChildren<QPushButton*>())
        if (button->isVisibleTo(screen))
            result << button->text();
    return result;
}

// A front panel: the main window with its controller, started as the entry
// point starts it.
class Panel {
public:
    explicit Panel(FeatureSet set = allScreens) : window(Qt::SwipeGesture, set)
    {
        window.show();
        if (!c().previewController())
            return;
        QObject::connect(c().previewController(), &ChannelPreviewController::channelsChanged, &window,
                         [this](ChannelsList channels) {
                             lastList.clear();
                             for (const ChannelPtr& ch : channels)
                                 lastList << QString::fromStdString(ch->channel->id);
                             ++lists;
                         });
    }
    void start()
    {
        window.run();
        app().reloadConfig();
        waitForLists(1);
    }
    // Waits until the controller has handled `count` channel lists in all.
    void waitForLists(int count)
    {
        (void)QTest::qWaitFor([&] { return lists >= count; }, 5000);
        QTest::qWait(20);
        ASSERT_GE(lists, count) << "no channel list came";
    }
    void reload(const QByteArray& config)
    {
        const int before = lists;
        tree().setConfig(config);
        app().reloadConfig();
        waitForLists(before + 1);
    }
    ScreensController& c() { return *window.screensController(); }
    Stack stack()
    {
        const std::deque<State> states = c().stateStack();
        return Stack(states.begin(), states.end());
    }
    QWidget* shown() { return window.currentScreen(); }

    MainWindow window;
    QStringList lastList;
    int lists = 0;
};

} // namespace morscreentest
