#pragma once

#include <QList>
#include <QObject>
#include <QSharedPointer>

#include "previewchannel.h"
#include "videotimeline.h"

class AudioPlayer;

// One channel being previewed: a timeline over the channel's source that
// pulls its frames (and audio) at the preview rate.
class PreviewTimeline {
public:
    // player: the audio player that plays this channel, or null.
    PreviewTimeline(ChannelPtr channel, AudioPlayer* player, double rate);
    ~PreviewTimeline();
    PreviewTimeline(const PreviewTimeline&) = delete;
    PreviewTimeline& operator=(const PreviewTimeline&) = delete;

    void start() { timeline.start(); }
    void stop() { timeline.stop(); }

    // Ticks per second and the timeline's minimum depth, as set up.
    double rate() const { return mRate; }
    int minDepth() const { return mMinDepth; }
    bool audioDriven() const { return mAudioDriven; }

    ChannelPtr channel;
    VideoTimeline timeline;

private:
    double mRate;
    int mMinDepth;
    bool mAudioDriven;
};

// Keeps the list of previewable channels and runs the previews of the
// channels the current screen shows. Lives on the thread "ChCtrl" with the
// audio player, so that the GUI thread never waits for channels, timelines
// or audio output.
class ChannelPreviewController : public QObject {
    Q_OBJECT
public:
    ChannelPreviewController();
    ~ChannelPreviewController() override;

    // Preview rate of one of `count` channels shown at once (no audio
    // playback): the cap by count, lowered to the channel's limit; a channel
    // with audio runs at 5 or more, one without audio and without a limit
    // (0 or below) at the cap.
    static double previewRate(int count, double fpsLimit, bool hasAudio);
    // Rate of the single channel whose audio is played: 30 at most, 5 at least.
    static double audioPreviewRate(double fpsLimit);
    static int minDepthFor(double fpsLimit);

    // For tests and status: the current lists (copies; controller thread).
    ChannelsList channels() const { return mChannels; }
    QList<QSharedPointer<PreviewTimeline>> previews() const { return mPreviews; }

signals:
    void channelsChanged(ChannelsList channels);

public slots:
    void onReloadConfig();
    void onVisibleChannelsChanged(ChannelsList channels);
    void run();

private slots:
    void playerRestart();

private:
    void setupPreviews(const ChannelsList& channels);
    void startPreviews();

    ChannelsList mChannels;
    QList<QSharedPointer<PreviewTimeline>> mPreviews;
    AudioPlayer* mPlayer;
};
