/*
 * Takes one producer's stream from connection to end: opens a listening TCP input, checks the
 * container format, finds the video and audio tracks, then loops over packets, framing each into a
 * message and pushing it to the queue. Every way out of readStream() emits finished() or error()
 * first, and run() clears the streaming flag after that. The atomics and the input's interrupt are
 * what other threads touch while the loop runs.
 */
#include "packetreadertask.h"

#include <QDebug>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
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
    // error() carries an ExtCloseCode between threads, and Qt can queue such an argument only once
    // its type is registered.
    registerCloseCodeMetaType();
}

void PacketReaderTask::interrupt()
{
    // This flag stays set, while opening the input clears the input's own. An interrupt lost
    // during opening therefore still ends the packet loop at its next pass.
    interrupted.store(true);
    input.interrupt();
}

void PacketReaderTask::run()
{
    readStream();
    // Cleared after the last signal, so a slot connected directly to finished() or error() can
    // still see isStreaming() true.
    streaming.store(false);
}

void PacketReaderTask::readStream()
{
    try {
        const QString url =
            QStringLiteral("tcp://localhost:%1?listen&listen_timeout=%2").arg(port).arg(listenTimeoutMs);
        qDebug().noquote() << logPrefix << "Wait for incoming producer connection:" << url;
        input.setUrl(url.toStdString());
        // Set before open(), which blocks until the producer connects and could not be interrupted
        // otherwise.
        input.setInterruptCallback();
        input.open(rawPacketFormatName, false);
    } catch (const std::exception& e) {
        qWarning().noquote() << logPrefix << "Failed to initialize ffmpeg context:" << e.what();
        emit error(CloseMediaReadFailure, closeReason::formatInitFailure);
        return;
    }
    qDebug().noquote() << logPrefix << "Media Producer has connected";
    streaming.store(true);

    const AVFormatContext* context = input.getAVFormatContext();
    // A null at any step becomes an empty text, so strcmp() gets a valid pointer and the stream is
    // refused as unsupported.
    const char* formatName = context && context->iformat && context->iformat->name ? context->iformat->name : "";
    if (std::strcmp(formatName, rawPacketFormatName) != 0) {
        qCritical().noquote() << logPrefix << formatName << "stream format is not supported";
        emit error(CloseFormatNotSupported, closeReason::formatNotSupported);
        return;
    }

    // Each packet is released before the next is read.
    av_opt_set_int(input.getAVFormatContext()->priv_data, "reuse_buffers", 1, 0);

    int videoTrack = -1;
    int audioTrack = -1;
    // -1 means no such track; if several match, the last one wins.
    for (unsigned i = 0; i < input.tracksNumber(); ++i) {
        const AVCodecParameters* par = input.trackAtIndex(i)->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_MJPEG)
            videoTrack = int(i);
        else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == FFEXT_CODEC_ID_RAWPACKET_AUDIO)
            audioTrack = int(i);
    }

    // A stream_index of -1 converts to this same value.
    const unsigned noStream = ~0u;
    // One packet and the message buffers the queue hands back serve the
    // whole stream: nothing is allocated per packet once they are large enough.
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!packet) {
        emit error(CloseMediaReadFailure, closeReason::dataReadFailure);
        return;
    }
    QByteArray message;
    for (;;) {
        // Not the thread's own flag: Qt reads that under a lock.
        if (interrupted.load(std::memory_order_relaxed)) {
            emit finished();
            return;
        }
        try {
            // A false return is the ordinary end of the stream; failures arrive as exceptions and
            // become error().
            if (!input.readPacketInto(*packet)) {
                emit finished();
                return;
            }
        } catch (const std::exception& e) {
            qWarning().noquote() << logPrefix << "Failed to read data from Media Producer:" << e.what();
            emit error(CloseMediaReadFailure, closeReason::dataReadFailure);
            return;
        }
        const unsigned streamIndex = unsigned(packet->stream_index);
        if (streamIndex == noStream && videoTrack >= 0 && audioTrack >= 0) {
            qWarning().noquote() << logPrefix << "Packet format is not supported";
            continue;
        }
        // Must come before the unref below, since data and size belong to the packet.
        framePacket(message, packet->pts, streamIndex, videoTrack, packet->data, packet->size);
        av_packet_unref(packet.get());
        // The push swaps the message for a buffer to refill. It returns true only for the first
        // message since the session's last rearm(), so a busy session is not woken per packet.
        if (queue->pushAndReuse(message))
            ReadyList::instance().post(wake);
    }
}

} // namespace tidecast
