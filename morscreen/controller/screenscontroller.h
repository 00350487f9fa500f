#pragma once

#include <QImage>
#include <QObject>
#include <QString>

#include "features.h"
#include "previewchannel.h"

class ChannelPreviewScreen;
class GridScreen;
class MainWindow;
class MainWindowScreen;
class MessageBoxScreen;

// Decides which screen the front panel shows. Only the entry points the
// preview screens call so far; each is logged by its name in calls().
class ScreensController : public QObject {
    Q_OBJECT
public:
    ScreensController(FeatureSet features, MainWindow* window);
    ~ScreensController() override;

    // One bit of the feature set; an index above 6 throws std::out_of_range.
    bool hasFeature(int index) const;

    void run();
    void activate();
    void deactivate();
    void saveStateAtExit();
    void returnToPreviousScreen();

    void showPreview(const QString& channelId);
    void showPreviewWithImage(const QString& channelId, const QImage& image);
    void showGrid();
    void showSwitchLayout();
    void showSettings();
    void showSingleTouchControl();
    void showEventStatus();
    void showMessageBox(const QString& caption, const QString& message, int buttons);
    void setCurrentChannelId(const QString& id) { mCurrentChannelId = id; }
    QString currentChannelId() const { return mCurrentChannelId; }
    bool isCmsEnabled() const;
    bool isAudioEnabled() const { return mAudioEnabled; }
    double volume() const { return mVolume; }
    void setVolume(double volume) { mVolume = volume; }
    MessageBoxScreen* messageBoxScreen() const { return mMessageBoxScreen; }

    void setAudioEnabled(bool enabled) { mAudioEnabled = enabled; }
    QStringList calls;

signals:
    void changeVisibleChannels(ChannelsList channels);

private:
    MainWindow* mMainWindow;
    FeatureSet mFeatures;
    QString mCurrentChannelId;
    double mVolume = 1.0;
    bool mAudioEnabled = false;
    ChannelPreviewScreen* mPreviewScreen = nullptr;
    GridScreen* mGridScreen = nullptr;
    MessageBoxScreen* mMessageBoxScreen = nullptr;
    MainWindowScreen* mBeforeMessageBox = nullptr;
};
