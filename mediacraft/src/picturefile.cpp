/*
 * Reads a picture from a file and writes one back through FFmpeg. Loading decodes a single packet,
 * the first one the input yields. Saving picks an encoder, converts the pixels if the encoder does
 * not list their format, encodes one frame and writes the packet's bytes straight to the file
 * without a muxer, so the codec must produce packets that are complete image files.
 */
#include <mmffmpeg/picturefile.h>
#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/formatcontext.h>
#include <mmffmpeg/scaler.h>

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace mmffmpeg {

namespace {

using detail::FFPtr;

std::runtime_error failure(const char* prefix, const std::string& subject)
{
    return std::runtime_error(prefix + subject);
}

} // namespace

Frame loadPictureAsFrame(const std::string path)
{
    FormatContext context;
    context.setUrl(path);
    context.open("", false);
    std::shared_ptr<Packet> packet = context.readPacket();
    // End of input: there is nothing to decode.
    if (!packet)
        return Frame();
    Frame frame = context.decodePacket(packet);
    context.close();
    return frame;
}

Picture loadPicture(const std::string path)
{
    return loadPictureAsFrame(path).picture();
}

void savePicture(Picture picture, const std::string path, AVCodecID codec)
{
    // Without an explicit codec the file name decides.
    if (codec == AV_CODEC_ID_NONE) {
        const AVOutputFormat* format = av_guess_format(nullptr, path.c_str(), nullptr);
        if (!format)
            throw failure("Could not find format for ", path);
        codec = av_guess_codec(format, nullptr, path.c_str(), nullptr, AVMEDIA_TYPE_VIDEO);
    }

    const AVCodec* encoder = avcodec_find_encoder(codec);
    if (!encoder)
        throw failure("Could not find encoder for ", path);

    // A null list means the encoder declares no formats, and the picture goes in as it is.
    if (encoder->pix_fmts) {
        bool listed = false;
        for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            listed = listed || *f == picture.format();
        if (!listed)
            picture = Scaler().convertToColorspace(picture, encoder->pix_fmts[0], AVCOL_RANGE_UNSPECIFIED);
    }

    FFPtr<AVCodecContext> context(avcodec_alloc_context3(encoder));
    if (!context)
        throw std::bad_alloc();
    context->width = picture.width();
    context->height = picture.height();
    // The encoder needs a time base to open; with one frame at time 0 its value carries no timing.
    context->time_base = AVRational{1, 1};
    context->pix_fmt = picture.format();
    context->bit_rate = 4000000;
    context->qmax = 8;
    context->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    // Opening the encoder comes before avio_open, so a failure here leaves an existing file at the
    // path intact.
    if (picture.empty() || avcodec_open2(context.get(), encoder, nullptr) < 0)
        throw failure("Could not open ", std::string(encoder->name) + " encoder");

    AVIOContext* io = nullptr;
    if (avio_open(&io, path.c_str(), AVIO_FLAG_WRITE) < 0)
        throw failure("Could not open output file ", path);
    FFPtr<AVIOContext> output(io);

    FFPtr<AVPacket> packet(av_packet_alloc());
    FFPtr<AVFrame> avframe(av_frame_alloc());
    if (!packet || !avframe)
        throw std::bad_alloc();

    Frame frame(picture, Timestamp(0));
    frame.fillAVFrame(avframe.get());

    int result = avcodec_send_frame(context.get(), avframe.get());
    if (result >= 0) {
        result = avcodec_receive_packet(context.get(), packet.get());
        if (result == AVERROR(EAGAIN)) {
            // Still buffered: drain the encoder.
            avcodec_send_frame(context.get(), nullptr);
            // The null frame marks the end of input, so the packet held back comes out now.
            result = avcodec_receive_packet(context.get(), packet.get());
        }
    }
    if (result < 0)
        throw std::runtime_error("Encoding failed");

    avio_write(output.get(), packet->data, packet->size);
    avio_flush(output.get());
    // avio_write returns nothing; errors gather in the error field, and the flush pushes buffered
    // bytes out before it is read.
    if (output->error < 0)
        throw failure("Could not write output file ", path);
}

} // namespace mmffmpeg
