#include "packetreadertask.h"

#include <QDebug>
#include <QThread>

#include <cstring>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
}

#include <ffext.h>

#include "packetframe.h"
#include "packetqueue.h"

namespace tidecast {

const char* const rawPacketFormatName = "rawpacket";

namespace {
const int listenTimeoutMs = 10000;
}

PacketReaderTask::PacketReaderTask(uint16_t port, const QString& logPrefix, std::shared_ptr<PacketQueue> queue,
                                   std::shared_ptr<ReadyList::Target> wake)
    : port(port), logPrefix(logPrefix), queue(std::move(queue)), wake(std::move(wake))
{
    registerCloseCodeMetaType();
}

void PacketReaderTask::interrupt()
{
    input.interrupt();
}

void PacketReaderTask::run()
{
    try {
        const QString url =
            QStringLiteral("tcp://localhost:%1?listen&listen_timeout=%2").arg(port).arg(listenTimeoutMs);
        qDebug().noquote() << logPrefix << "Wait for incoming producer connection:" << url;
        input.setUrl(url.toStdString());
        input.setInterruptCallback();
        input.open(rawPacketFormatName, false);
    } catch (const std::exception& e) {
        qWarning().noquote() << logPrefix << "Failed to initialize ffmpeg context:" << e.what();
        emit error(CloseMediaReadFailure, closeReason::formatInitFailure);
        return;
    }
    qDebug().noquote() << logPrefix << "Media Producer has connected";

    const AVFormatContext* context = input.getAVFormatContext();
    const char* formatName = context && context->iformat && context->iformat->name ? context->iformat->name : "";
    if (std::strcmp(formatName, rawPacketFormatName) != 0) {
        qCritical().noquote() << logPrefix << formatName << "stream format is not supported";
        emit error(CloseFormatNotSupported, closeReason::formatNotSupported);
        return;
    }

    int videoTrack = -1;
    int audioTrack = -1;
    for (unsigned i = 0; i < input.tracksNumber(); ++i) {
        const AVCodecParameters* par = input.trackAtIndex(i)->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_MJPEG)
            videoTrack = int(i);
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == FFEXT_CODEC_ID_RAWPACKET_AUDIO)
            audioTrack = int(i);
    }

    const unsigned noStream = ~0u;
    for (;;) {
        if (QThread::currentThread()->isInterruptionRequested()) {
            emit finished();
            return;
        }
        std::shared_ptr<mmffmpeg::Packet> packet;
        try {
            packet = input.readPacket();
        } catch (const std::exception& e) {
            qWarning().noquote() << logPrefix << "Failed to read data from Media Producer:" << e.what();
            emit error(CloseMediaReadFailure, closeReason::dataReadFailure);
            return;
        }
        if (!packet) {
            emit finished();
            return;
        }
        if (packet->streamIndex() == noStream && videoTrack >= 0 && audioTrack >= 0) {
            qWarning().noquote() << logPrefix << "Packet format is not supported";
            continue;
        }
        if (queue->push(framePacket(packet->pts(), packet->streamIndex(), videoTrack, packet->data, packet->size())))
            ReadyList::instance().post(wake);
    }
}

} // namespace tidecast
