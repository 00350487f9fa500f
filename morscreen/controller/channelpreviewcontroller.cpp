/*
 * Keeps the list of local encoder channels in step with the ledger and runs one PreviewTimeline
 * for each channel on show. A change of visible channels stops the player, replaces the timelines
 * and starts the new ones. A single channel with audio is tied to the enabled audio player, whose
 * reports shift the video read position; otherwise the timelines run without that link, at rates
 * that fall as more channels are shown. When the player stops, playerRestart rebuilds that single
 * preview once the source has a valid audio format.
 */
#include "channelpreviewcontroller.h"

#include <QTimer>

#include <algorithm>
#include <utility>

#include <sysinfo/avledger.h>

#include "audioplayer.h"
#include "logger.h"
#include "qmorscreenapplication.h"

// The later initialisers read channel because previewed is empty after the move, so channel must
// be declared ahead of them. The rate is passed on in millionths: 12.5 becomes 12500000 / 1000000.
PreviewTimeline::PreviewTimeline(ChannelPtr previewed, AudioPlayer* player, double rate)
    : channel(std::move(previewed)),
      timeline(channel->source, int(rate * 1000000), 1000000),
      mRate(rate),
      mMinDepth(ChannelPreviewController::minDepthFor(channel->fpsLimit())),
      mAudioDriven(player && channel->hasAudio())
{
    timeline.setMinDepth(mMinDepth);
    MediaSource* source = channel->source.data();
    if (channel->hasAudio()) {
        // A channel with audio always delivers audioReady too: the screens
        // draw their meters from it.
        QObject::connect(&timeline, &VideoTimeline::tick, source, &MediaSource::requestImageAudio,
                         Qt::DirectConnection);
        if (mAudioDriven)
            QObject::connect(player, &AudioPlayer::audioPlayed, &timeline,
                             &VideoTimeline::adjustReadPosition);
    } else {
        // Direct, so the request runs on the ticking thread and does not wait for the GUI thread's
        // event loop.
        QObject::connect(&timeline, &VideoTimeline::tick, source, &MediaSource::requestImage,
                         Qt::DirectConnection);
    }
}

PreviewTimeline::~PreviewTimeline()
{
    // Cut off before stopping, so that a tick emitted during the stop no longer reaches the
    // source.
    QObject::disconnect(&timeline, nullptr, nullptr, nullptr);
    timeline.stop();
}

ChannelPreviewController::ChannelPreviewController()
    : QObject(nullptr), mPlayer(AudioPlayer::getInstance())
{
}

ChannelPreviewController::~ChannelPreviewController()
{
    // The timelines go first, so none is still ticking or linked to the player when that is
    // stopped and torn down.
    mPreviews.clear();
    mPlayer->stop();
    AudioPlayer::teardown();
}

// Three channels with a limit of 25 run at min(20, 25) = 20. Among eight channels, one with a
// limit of 2 runs at 5 with audio and at 2 without.
double ChannelPreviewController::previewRate(int count, double fpsLimit, bool hasAudio)
{
    const double cap = count <= 2 ? 30 : count <= 4 ? 20 : count <= 6 ? 15 : 10;
    const double rate = std::min(cap, fpsLimit);
    // A channel with audio ticks at least 5 times a second, also without a
    // limit; one without audio and without a limit gets the cap, as a
    // timeline cannot run at 0.
    if (hasAudio)
        return std::max(rate, 5.0);
    return fpsLimit > 0 ? rate : cap;
}

// Keeps the rate between 5 and 30; a limit of 0 gives 5. The channel count plays no part, as just
// one channel is shown.
double ChannelPreviewController::audioPreviewRate(double fpsLimit)
{
    return fpsLimit > 30 ? 30 : std::max(fpsLimit, 5.0);
}

// The depth counts source frames, so faster sources get more of them for a similar delay: 4 frames
// at 25 per second are 160 ms, 3 at 20 are 150 ms.
int ChannelPreviewController::minDepthFor(double fpsLimit)
{
    return fpsLimit >= 25 ? 4 : fpsLimit >= 20 ? 3 : 2;
}

void ChannelPreviewController::run()
{
    logger::Call scope("ChannelPreviewController::run()");
}

void ChannelPreviewController::onReloadConfig()
{
    QMorScreenApplication* app = QMorScreenApplication::instance();
    // Without an application the ledger is empty, and every known channel is dropped.
    const sysinfo::AvLedger ledger = app ? app->ledger() : sysinfo::AvLedger();

    ChannelsList next;
    ChannelsList dropped;
    for (const ChannelPtr& channel : qAsConst(mChannels)) {
        std::shared_ptr<sysinfo::Channel> model = ledger.channels.find(channel->channel->id);
        if (!model || model->type != sysinfo::Channel::LOCAL_ENCODER) {
            dropped << channel;
            continue;
        }
        // The existing object is updated, not replaced, so its source and a running preview
        // survive the reload.
        channel->updateChannel(model);
        next << channel;
    }
    for (const std::shared_ptr<sysinfo::Channel>& model : ledger.channels) {
        if (!model || model->type != sysinfo::Channel::LOCAL_ENCODER)
            continue;
        const QString id = QString::fromStdString(model->id);
        const bool known = std::any_of(mChannels.cbegin(), mChannels.cend(), [&](const ChannelPtr& c) {
            return QString::fromStdString(c->channel->id) == id;
        });
        if (!known)
            next << ChannelPtr::create(model);
    }
    // Ids sort as text, so "10" comes before "9".
    std::stable_sort(next.begin(), next.end(), [](const ChannelPtr& a, const ChannelPtr& b) {
        return QString::fromStdString(a->channel->id) < QString::fromStdString(b->channel->id);
    });

    // A running preview of a dropped channel would reopen the source it
    // ticks: the previews of the channels that stay take its place.
    ChannelsList previewed;
    bool previewDropped = false;
    for (const QSharedPointer<PreviewTimeline>& preview : qAsConst(mPreviews)) {
        if (dropped.contains(preview->channel))
            previewDropped = true;
        else
            previewed << preview->channel;
    }
    if (previewDropped)
        onVisibleChannelsChanged(previewed);
    // By now no preview ticks these sources. Disconnecting first means that signals emitted while
    // closing reach nobody.
    for (const ChannelPtr& channel : qAsConst(dropped)) {
        QObject::disconnect(channel->source.data(), nullptr, nullptr, nullptr);
        channel->source->close();
    }

    logger::debug("Configuration reloaded. %d eligible channel(s)", int(next.size()));
    // Stored before the signal, so a slot that asks the controller already gets the new list.
    mChannels = next;
    emit channelsChanged(next);
}

void ChannelPreviewController::setupPreviews(const ChannelsList& channels)
{
    {
        // The old timelines stop before any new one exists.
        QList<QSharedPointer<PreviewTimeline>> old;
        old.swap(mPreviews);
    }
    const int n = int(channels.size());
    if (mPlayer->enabled() && n == 1 && channels.first()->hasAudio()) {
        const ChannelPtr& channel = channels.first();
        const double rate = audioPreviewRate(channel->fpsLimit());
        // If the player does not start, control falls through to a plain timeline without audio
        // sync.
        if (mPlayer->start(channel->source.data(), rate, false)) {
            // playerRestart comes back here without disconnecting, so the unique connection
            // prevents a second call per stop.
            connect(mPlayer, &AudioPlayer::playerStopped, this, &ChannelPreviewController::playerRestart,
                    Qt::UniqueConnection);
            mPreviews << QSharedPointer<PreviewTimeline>::create(channel, mPlayer, rate);
            return;
        }
    }
    for (const ChannelPtr& channel : channels)
        mPreviews << QSharedPointer<PreviewTimeline>::create(
            channel, nullptr, previewRate(n, channel->fpsLimit(), channel->hasAudio()));
}

void ChannelPreviewController::startPreviews()
{
    // The copy keeps the loop and its timelines valid even if mPreviews changes meanwhile.
    const QList<QSharedPointer<PreviewTimeline>> previews = mPreviews;
    for (const QSharedPointer<PreviewTimeline>& preview : previews)
        preview->start();
}

void ChannelPreviewController::onVisibleChannelsChanged(ChannelsList channels)
{
    if (channels.size() == 1 && mPreviews.size() == 1) {
        const ChannelPtr& shown = mPreviews.first()->channel;
        const ChannelPtr& wanted = channels.first();
        // Sources are compared by name, so another object for the same channel counts as the same.
        // A sample rate different from the player's forces a rebuild.
        if (shown->hasAudio() == wanted->hasAudio() && shown->source->name() == wanted->source->name() &&
            wanted->audioSampleRate() == mPlayer->sampleRate()) {
            logger::info("Same channel, no need to change");
            return;
        }
    }
    // Must precede stop(): a playerStopped sent while stopping would otherwise lead to
    // playerRestart and bring back the preview being replaced.
    QObject::disconnect(mPlayer, nullptr, this, nullptr);
    mPlayer->stop();
    setupPreviews(channels);
    startPreviews();
}

void ChannelPreviewController::playerRestart()
{
    // Tested again at each retry, so the polling ends once the player is disabled or the screen no
    // longer shows a single channel with audio.
    if (!mPlayer->enabled() || mPreviews.size() != 1 || !mPreviews.first()->channel->hasAudio())
        return;
    // A copy, because setupPreviews empties mPreviews and a reference into it would dangle.
    const ChannelPtr channel = mPreviews.first()->channel;
    if (!channel->source->getAudioFormat().isValid()) {
        // Until the source reports a valid audio format, look again every 200 ms without blocking;
        // the current timeline goes on meanwhile.
        QTimer::singleShot(200, Qt::CoarseTimer, this, &ChannelPreviewController::playerRestart);
        return;
    }
    setupPreviews({channel});
    startPreviews();
}
