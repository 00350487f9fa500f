// The layout switching screen's in-process tests: one main window for the
// binary under a private X server, the screen its controller made and wired,
// doubles of the REST tool and the layout switch program, and channels made
// up by the test and handed over as the channel-preview thread does.
#pragma once

#include <QBuffer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <sysinfo/channel.h>
#include <sysinfo/layout.h>

#include "controller/channelpreviewcontroller.h"
#include "controller/screenscontroller.h"
#include "imagewidget.h"
#include "mainwindow.h"
#include "morscreentest.h"
#include "panel.h"
#include "screens/switchlayoutscreen.h"
#include "widgets/layoutpreviewwidget.h"

namespace switchlayouttest {

using morscreentest::app;
using morscreentest::tree;

// The panel's doubles with the REST tool and the layout switch program.
inline morscreentest::Doubles& doubles()
{
    static morscreentest::Doubles& instance = []() -> morscreentest::Doubles& {
        morscreentest::Doubles& d = morscreentest::doubles();
        d.add(QStringLiteral("rest_api"));
        qputenv("MORSCREEN_SWITCH_CHANNEL_LAYOUT",
                QFile::encodeName(d.add(QStringLiteral("switch_channel_layout"))));
        d.putFirstOnPath();
        return d;
    }();
    return instance;
}

inline MainWindow& window()
{
    static MainWindow* instance = [] {
        tree();
        app();
        auto* w = new MainWindow(Qt::SwipeGesture,
                                 FeatureSet().set(FeaturePreview).set(FeatureSwitchLayouts));
        w->show();
        return w;
    }();
    return *instance;
}

inline SwitchLayoutScreen* screen() { return window().findChild<SwitchLayoutScreen*>(); }
inline ScreensController* controller() { return window().screensController(); }

inline QByteArray png(const QColor& color, QSize size = QSize(64, 36))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The REST double answers a layout's preview with "<layout>.png" when that
// file exists; `extra` runs first (a delay, a failure).
inline void restAnswers(const QMap<QString, QColor>& colours,
                        const QByteArray& extra = QByteArray())
{
    for (auto it = colours.cbegin(); it != colours.cend(); ++it)
        morscreentest::writeFile(doubles().path(it.key() + ".png"), png(it.value()));
    doubles().behave(QStringLiteral("rest_api"),
                     extra
                         + "l=${2#*/layouts/}; l=${l%/preview}\n"
                           "[ -f \"$d/$l.png\" ] && cat \"$d/$l.png\"\n");
    doubles().answer(QStringLiteral("rest_api"), QByteArray(), 0);
}

inline QList<QStringList> callsOf(const QString& program)
{
    QList<QStringList> result;
    for (const QStringList& call : doubles().calls()) {
        if (call.value(0) == program)
            result << call;
    }
    return result;
}

// Preview calls for one layout: the path and the resolution argument.
inline QStringList resolutionsFor(const QString& channel, const QString& layout)
{
    QStringList result;
    const QString path = QStringLiteral("/channels/%1/layouts/%2/preview").arg(channel, layout);
    for (const QStringList& call : callsOf(QStringLiteral("rest_api"))) {
        if (call.value(2) == path)
            result << call.value(3);
    }
    return result;
}

struct ChannelShape {
    QString id;
    int layouts;
    int active; // index, -1 none
    int width = 1920;
    int height = 1080;
};

inline QString layoutId(int i) { return QStringLiteral("l%1").arg(i); }

inline std::shared_ptr<sysinfo::LocalEncoderChannel> model(const ChannelShape& shape)
{
    auto channel = std::make_shared<sysinfo::LocalEncoderChannel>(shape.id.toStdString(),
                                                                  sysinfo::Channel::LOCAL_ENCODER);
    channel->name = "Channel " + shape.id.toStdString();
    channel->fpsLimit = 25;
    channel->width = std::uint32_t(shape.width);
    channel->height = std::uint32_t(shape.height);
    for (int i = 0; i < shape.layouts; ++i) {
        auto layout = std::make_shared<sysinfo::Layout>(layoutId(i).toStdString(), channel);
        layout->name = "Layout " + std::to_string(i);
        channel->layouts.push_back(layout);
    }
    if (shape.active >= 0)
        channel->activeLayout = channel->layouts.at(std::size_t(shape.active));
    return channel;
}

inline ChannelPtr makeChannel(const ChannelShape& shape) { return ChannelPtr::create(model(shape)); }

// The colour of a thumbnail's name band.
inline QString bandOf(const LayoutPreviewWidget* thumbnail)
{
    const QString style = thumbnail ? thumbnail->nameLabel()->styleSheet() : QString();
    return style.contains("009900") ? "green" : style.contains("bb0000") ? "red" : "grey";
}

inline ImageWidget* view(const char* name) { return screen()->findChild<ImageWidget*>(name); }
inline QPushButton* button(const char* name) { return screen()->findChild<QPushButton*>(name); }
inline QPushButton* applyButton() { return button("pushButtonRight"); }

// Hands a list to every channel screen and the controller, as the
// channel-preview controller does.
inline void deliver(const ChannelsList& channels)
{
    emit controller()->previewController()->channelsChanged(channels);
    QCoreApplication::processEvents();
}

class SwitchLayoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        doubles();
        window();
    }
    void SetUp() override
    {
        deliver({});
        doubles().clearCalls();
        restAnswers({});
    }
    void TearDown() override
    {
        deliver({});
        // Requests still out end before the next test counts calls.
        QThreadPool::globalInstance()->waitForDone();
        screen()->thumbnailPool()->waitForDone();
    }

    // Shows the screen for the channel the way the panel gets there: from
    // that channel's preview.
    void enter(const ChannelsList& channels, const QString& id)
    {
        deliver(channels);
        controller()->showPreview(id);
        controller()->showSwitchLayout();
        QCoreApplication::processEvents();
        ASSERT_EQ(controller()->getCurrentState(), ScreensController::STATE_SWITCH_LAYOUT);
        ASSERT_TRUE(screen()->isVisible());
        ASSERT_EQ(screen()->currentChannelId(), id);
    }

    static QStringList shownIds()
    {
        QStringList ids;
        for (const LayoutPreviewWidget* thumbnail : screen()->thumbnails())
            ids << thumbnail->layoutId();
        return ids;
    }
    static QString band(int thumbnail) { return bandOf(screen()->thumbnails().at(thumbnail)); }
};

} // namespace switchlayouttest
