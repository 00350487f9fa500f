#include "previewchannel.h"

#include <QString>

#include <utility>

PreviewChannel::PreviewChannel(std::shared_ptr<sysinfo::Channel> model)
    : source(QSharedPointer<MediaSource>::create(
          QStringLiteral("channel") + QString::fromStdString(model->id))),
      channel(std::move(model))
{
}

void PreviewChannel::setRequestedImageSize(const QSize& size)
{
    source->setRequestedImageSize(size, true, true);
}

bool PreviewChannel::hasAudio() const
{
    const auto* e = dynamic_cast<const sysinfo::EncoderChannel*>(channel.get());
    return e && !e->audioCodec.empty();
}
