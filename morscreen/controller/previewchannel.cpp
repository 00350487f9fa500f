/*
 * Ties one channel description to the media source created for it, and answers the frame-rate and
 * audio questions from the description held at that moment.
 */
#include "previewchannel.h"

#include <QString>

#include <utility>

namespace {

const sysinfo::EncoderChannel* encoder(const std::shared_ptr<sysinfo::Channel>& channel)
{
    return dynamic_cast<const sysinfo::EncoderChannel*>(channel.get());
}

} // namespace

// Members initialise in declaration order: source must stay declared ahead of channel, as its name
// needs model before the move.
PreviewChannel::PreviewChannel(std::shared_ptr<sysinfo::Channel> model)
    : source(QSharedPointer<MediaSource>::create(
          QStringLiteral("channel") + QString::fromStdString(model->id))),
      channel(std::move(model))
{
}

bool PreviewChannel::updateChannel(std::shared_ptr<sysinfo::Channel> model)
{
    // The source is named after the id, so another channel's description is refused.
    if (!model || model->id != channel->id)
        return false;
    channel = std::move(model);
    return true;
}

void PreviewChannel::setRequestedImageSize(const QSize& size)
{
    source->setRequestedImageSize(size, true, true);
}

double PreviewChannel::fpsLimit() const
{
    const sysinfo::EncoderChannel* e = encoder(channel);
    // A channel of another kind gives 0.
    return e ? e->fpsLimit : 0;
}

bool PreviewChannel::hasAudio() const
{
    const sysinfo::EncoderChannel* e = encoder(channel);
    return e && !e->audioCodec.empty();
}

int PreviewChannel::audioSampleRate() const
{
    const sysinfo::EncoderChannel* e = encoder(channel);
    return e ? int(e->audioSampleRate) : 0;
}
