/*
 * Reads media inputs through FFmpeg and decodes their packets. open opens the URL and works out a
 * time origin; packets then leave in microseconds on a timeline based on that origin, and seek
 * converts back from it. Decoders are opened on first use, kept per stream, and can be handed to
 * another context whose streams match. The URL and the interrupt callback have to be set before
 * open, and interrupt raises a flag that FFmpeg polls during input calls.
 */
#include <mmffmpeg/formatcontext.h>
#include <mmffmpeg/h264.h>
#include <mmffmpeg/packettime.h>
#include <mmffmpeg/picture.h>
#include <mmffmpeg/audiobuffer.h>

#include <logger.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <ffext.h>

namespace mmffmpeg {

namespace {

const char kRawPacketFormat[] = "rawpacket";

// av_strerror writes a generic text even for codes it does not know, so its result needs no check.
std::string errorText(int code)
{
    char text[256] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

using detail::FFPtr;

// FFmpeg 5 keeps no list of outside demuxers: "rawpacket" is known to the
// lookup and to the detection of unnamed inputs only through ffext.
const AVInputFormat* findInputFormat(const std::string& name)
{
    // No name gives a null format, which leaves the choice to detection when the input is opened.
    if (name.empty())
        return nullptr;
    return ffext_find_input_format(name.c_str());
}

int openInput(AVFormatContext** context, const std::string& url, const AVInputFormat* format)
{
    return ffext_open_input(context, url.c_str(), format, nullptr);
}

// Decoders emit the full-range "J" formats; callers expect the plain ones.
bool mapFullRangeFormat(AVFrame* frame)
{
    // The "J" formats differ from the plain ones just in implying full range. Renaming loses that
    // hint, so the result tells the caller that the range may need to be set on the frame.
    static const struct {
        AVPixelFormat from, to;
    } table[] = {
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
        {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}, {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
        {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P},
    };
    for (const auto& entry : table) {
        if (frame->format == entry.from) {
            frame->format = entry.to;
            return true;
        }
    }
    return false;
}

bool sameExtradata(const AVCodecParameters* a, const AVCodecParameters* b)
{
    if (a->extradata_size != b->extradata_size)
        return false;
    // One missing block against one present counts as different, even when both sizes agree.
    if ((a->extradata == nullptr) != (b->extradata == nullptr))
        return false;
    // Two missing or empty blocks are equal; the test also keeps memcmp away from null pointers
    // and negative sizes.
    return !a->extradata || a->extradata_size <= 0 ||
           std::memcmp(a->extradata, b->extradata, size_t(a->extradata_size)) == 0;
}

// Bit rate is left out: it drifts between otherwise identical inputs.
bool sameCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b)
{
    // Decides whether an opened decoder can carry on with another input's stream. A needless
    // mismatch costs no more than opening a new decoder, so a field in doubt belongs in the
    // comparison.
    if (a->codec_type != b->codec_type || a->codec_id != b->codec_id || a->codec_tag != b->codec_tag ||
        a->format != b->format || a->bits_per_coded_sample != b->bits_per_coded_sample ||
        a->bits_per_raw_sample != b->bits_per_raw_sample || a->profile != b->profile || a->level != b->level)
        return false;
    if (a->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (a->width != b->width || a->height != b->height ||
            a->sample_aspect_ratio.num != b->sample_aspect_ratio.num ||
            a->sample_aspect_ratio.den != b->sample_aspect_ratio.den || a->field_order != b->field_order ||
            a->color_range != b->color_range || a->color_primaries != b->color_primaries ||
            a->color_trc != b->color_trc || a->color_space != b->color_space ||
            a->chroma_location != b->chroma_location || a->video_delay != b->video_delay)
            return false;
    } else if (a->codec_type == AVMEDIA_TYPE_AUDIO) {
        // The comparison returns 0 for equal layouts, 1 for different ones and a negative error;
        // all but 0 count as different.
        if (av_channel_layout_compare(&a->ch_layout, &b->ch_layout) != 0 ||
            a->ch_layout.nb_channels != b->ch_layout.nb_channels || a->sample_rate != b->sample_rate ||
            a->block_align != b->block_align || a->frame_size != b->frame_size ||
            a->initial_padding != b->initial_padding || a->trailing_padding != b->trailing_padding ||
            a->seek_preroll != b->seek_preroll)
            return false;
    }
    return sameExtradata(a, b);
}

} // namespace

FormatContext::FormatContext() : interrupted_(std::make_unique<std::atomic<bool>>(false)) {}

// The flag moves with the input, so an installed callback keeps reporting
// the new owner's interrupt; the source gets a fresh flag.
FormatContext::FormatContext(FormatContext&& other)
    : url_(std::move(other.url_)), context_(std::move(other.context_)), timeOrigin_(other.timeOrigin_),
      interrupted_(std::move(other.interrupted_)), packetsRead_(other.packetsRead_),
      droppedPackets_(other.droppedPackets_),
      rawPacketInput_(other.rawPacketInput_), eof_(other.eof_),
      useInterruptCallback_(other.useInterruptCallback_), decoders_(std::move(other.decoders_))
{
    // Moving leaves a container's contents unspecified, so the source is emptied explicitly.
    other.decoders_.clear();
    // interrupt() and open() use the flag without checking it, so the source must not be left
    // without one.
    other.interrupted_ = std::make_unique<std::atomic<bool>>(false);
}

FormatContext::~FormatContext()
{
    close();
}

void FormatContext::setUrl(const std::string& url)
{
    // An input that is already open is not affected; the new URL counts from the next open.
    url_ = url;
}

void FormatContext::setInterruptCallback()
{
    // open reads this setting, so it must be made before the input is opened.
    useInterruptCallback_ = true;
}

int FormatContext::interruptCallback(void* opaque)
{
    auto* flag = static_cast<std::atomic<bool>*>(opaque);
    // A non-zero result makes FFmpeg give up the blocking call. A missing flag also counts as
    // interrupted.
    return !flag || flag->load(std::memory_order_seq_cst);
}

// Returns true or throws, so callers do not get false. An empty format name lets the format be
// detected; without findStreamInfo the stream parameters are just what the header supplied.
bool FormatContext::open(const std::string& formatName, bool findStreamInfo)
{
    // Reopening without close would leak the former input and its decoders.
    close();

    AVFormatContext* context = avformat_alloc_context();
    if (!context)
        throw std::bad_alloc();
    const AVInputFormat* format = findInputFormat(formatName);

    // Clears an interrupt left from earlier use, which would otherwise stop this input at once.
    interrupted_->store(false, std::memory_order_seq_cst);
    // Installed before opening, because opening can block as well. The callback gets the flag's
    // heap address, which stays the same when this object is moved.
    if (useInterruptCallback_) {
        context->interrupt_callback.callback = &FormatContext::interruptCallback;
        context->interrupt_callback.opaque = interrupted_.get();
    }

    if (openInput(&context, url_, format) != 0)
        throw std::runtime_error("can't open input file");
    // context_ takes ownership after opening has succeeded, so isOpened() stays false if opening
    // fails.
    context_.reset(context);
    eof_ = false;

    if (findStreamInfo && avformat_find_stream_info(context_.get(), nullptr) < 0)
        throw std::runtime_error("can't find stream info");

    for (unsigned i = 0; i < context_->nb_streams; ++i) {
        AVCodecParameters* par = context_->streams[i]->codecpar;
        // Some inputs give a channel count but no order. They get FFmpeg's default layout for that
        // count, such as stereo for 2, so later code sees a definite layout.
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC &&
            par->ch_layout.nb_channels > 0) {
            // The count is saved first because the uninit call resets the whole layout.
            int channels = par->ch_layout.nb_channels;
            av_channel_layout_uninit(&par->ch_layout);
            av_channel_layout_default(&par->ch_layout, channels);
        }
    }

    // Remembered so that readPacketInto leaves the key frame flags of such packets alone.
    if (context_->iformat && context_->iformat->name && std::strcmp(context_->iformat->name, kRawPacketFormat) == 0)
        rawPacketInput_ = true;

    deriveTimeOrigin();
    logger::log(logger::Debug) << url_ << " opened, time origin " << timeOrigin_;
    packetsRead_ = 0;
    droppedPackets_ = 0;
    return true;
}

void FormatContext::deriveTimeOrigin()
{
    // A real-time start, in microseconds since the Unix epoch, wins over the metadata tag; 0 and
    // AV_NOPTS_VALUE both mean it is not set.
    if (context_->start_time_realtime != 0 && context_->start_time_realtime != AV_NOPTS_VALUE) {
        timeOrigin_ = context_->start_time_realtime;
        return;
    }
    // The tag is read as a decimal number up to the first character that does not fit: "1500000us"
    // gives 1500000, and text without a leading number gives 0.
    if (const AVDictionaryEntry* entry = av_dict_get(context_->metadata, "timeorigin", nullptr, 0))
        timeOrigin_ = std::strtoll(entry->value, nullptr, 10);
}

// Just sets an atomic flag, so another thread can call it while a read blocks. It reaches FFmpeg
// if setInterruptCallback was called before open, and it stays set until the next open.
void FormatContext::interrupt()
{
    interrupted_->store(true, std::memory_order_seq_cst);
}

// A null result means the end of the input; read errors are thrown.
std::shared_ptr<Packet> FormatContext::readPacket()
{
    if (!context_)
        throw std::runtime_error("Can not read packet from input that was not opened");

    FFPtr<AVPacket> packet(av_packet_alloc());
    if (!packet)
        throw std::bad_alloc();
    if (!readPacketInto(*packet))
        return nullptr;
    return std::make_shared<Packet>(*packet);
}

// Returns false at the end of the input and throws on other errors, an interrupted read included.
// On success the packet's times are already in microseconds.
bool FormatContext::readPacketInto(AVPacket& packet)
{
    // Drops what the packet still holds, so a caller can pass the same one again and again.
    av_packet_unref(&packet);
    if (!context_)
        throw std::runtime_error("Can not read packet from input that was not opened");

    // Loops until a packet has a usable time or the input ends. Just the first dropped packet is
    // logged as a warning and later ones at debug level, so a damaged input does not flood the
    // log.
    for (;;) {
        int result = av_read_frame(context_.get(), &packet);
        if (result == AVERROR_EOF) {
            eof_ = true;
            return false;
        }
        if (result != 0)
            throw std::runtime_error(errorText(result));
        // Counted before the time check, so the total includes dropped packets.
        ++packetsRead_;

        // Used when the packet's index names no stream of this input.
        AVRational tb{1, 1000000};
        if (packet.stream_index >= 0 && unsigned(packet.stream_index) < context_->nb_streams)
            tb = context_->streams[packet.stream_index]->time_base;
        // Durations stay 64-bit: a 32-bit microsecond count wraps after 35 minutes.
        if (packetToMicroseconds(packet, tb, timeOrigin_))
            break;
        // A hostile origin or timestamp: the packet has no time we can give it.
        logger::print(droppedPackets_++ ? logger::Debug : logger::Warning,
                      "%s: packet of stream %d dropped, its time (pts %lld, dts %lld) cannot be represented",
                      url_.c_str(), packet.stream_index, (long long)packet.pts, (long long)packet.dts);
        // The next read overwrites the packet without freeing it, so its data has to be released
        // here.
        av_packet_unref(&packet);
    }

    if (!rawPacketInput_)
        setKeyFrameFlag(packet, context_.get());
    return true;
}

// Becomes true when a read has met the end, not when the last packet is handed out; open and seek
// clear it.
bool FormatContext::isEOF() const
{
    return eof_;
}

bool FormatContext::isOpened() const
{
    return context_ != nullptr;
}

unsigned FormatContext::tracksNumber() const
{
    return context_ ? context_->nb_streams : 0;
}

// The stream belongs to the input and is gone after close. A closed input or an index out of range
// gives null.
AVStream* FormatContext::trackAtIndex(unsigned index) const
{
    if (!context_ || index >= context_->nb_streams)
        return nullptr;
    return context_->streams[index];
}

AVFormatContext* FormatContext::getAVFormatContext() const
{
    return context_.get();
}

// FFmpeg's demuxing honours the mode: with AVDISCARD_ALL, readPacket should no longer deliver this
// stream. Unlike trackAtIndex, a bad index throws.
void FormatContext::discardTrackAtIndex(unsigned index, AVDiscard mode)
{
    if (!context_)
        throw std::runtime_error("Can not discard track on stream that was not opened");
    if (index >= context_->nb_streams)
        throw std::out_of_range("Index in discardTrackAtIndex");
    context_->streams[index]->discard = mode;
}

// False for a closed input and for formats that do without an I/O context, as well as for seekable
// ones.
bool FormatContext::isStreamed() const
{
    return context_ && context_->pb && context_->pb->seekable == 0;
}

std::string FormatContext::metadata(const std::string& key) const
{
    if (!context_)
        return "";
    // Without flags the lookup ignores the case of the key.
    const AVDictionaryEntry* entry = av_dict_get(context_->metadata, key.c_str(), nullptr, 0);
    return entry && entry->value ? entry->value : "";
}

// Takes a position on the same timeline as the packets. A closed input is ignored without an
// error.
void FormatContext::seek(Timestamp position)
{
    if (!context_)
        return;
    // Removing the origin gives the input's own time: with an origin of 5000000, a position of 7 s
    // becomes 2000000.
    int64_t target = Timestamp::rescale(position, Timebase(1, 1000000)).value() - timeOrigin_;
    // Stream -1 makes the target count in microseconds, and the backward flag asks for a point at
    // or before it, where decoding can start.
    int result = av_seek_frame(context_.get(), -1, target, AVSEEK_FLAG_BACKWARD);
    if (result < 0)
        throw std::runtime_error(errorText(result));
    eof_ = false;
}

// Opens the stream's decoder on first use and keeps it in decoders_, which goes on owning it. The
// caller gets a plain pointer that ends with close.
AVCodecContext* FormatContext::getCodecContext(unsigned streamIndex)
{
    // A null entry records an earlier failure, so a stream that cannot be decoded is tried and
    // logged once and not for each packet.
    auto found = decoders_.find(int(streamIndex));
    if (found != decoders_.end())
        return found->second.get();
    if (!context_ || streamIndex >= context_->nb_streams)
        return nullptr;

    const AVCodecParameters* par = context_->streams[streamIndex]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        logger::error("Codec with id %d not found", int(par->codec_id));
        decoders_[int(streamIndex)] = nullptr;
        return nullptr;
    }
    FFPtr<AVCodecContext> decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        throw std::bad_alloc();
    AVDictionary* options = nullptr;
    // Type 0 allows neither FFmpeg's frame threading nor its slice threading.
    av_dict_set(&options, "thread_type", "0", 0);
    FFPtr<AVDictionary> optionsHolder(options);
    int result = avcodec_parameters_to_context(decoder.get(), par);
    // Packets reach the decoder in microseconds.
    decoder->pkt_timebase = AVRational{1, 1000000};
    if (result >= 0) {
        // avcodec_open2 replaces the dictionary with one of the options it did not use. The holder
        // lets go first and then takes the replacement, so each dictionary is freed once.
        AVDictionary* opts = optionsHolder.release();
        result = avcodec_open2(decoder.get(), codec, &opts);
        optionsHolder.reset(opts);
    }
    if (result < 0) {
        decoders_[int(streamIndex)] = nullptr;
        logger::error("Could not open codec %s", codec->name);
        return nullptr;
    }
    AVCodecContext* opened = decoder.get();
    decoders_[int(streamIndex)] = std::move(decoder);
    return opened;
}

// Gives at most one frame per packet. An empty Frame stands for a null packet, a stream without a
// decoder, a decoding error, or a video decoder that needs more input.
Frame FormatContext::decodePacket(std::shared_ptr<Packet> packet)
{
    if (!packet)
        return Frame();
    const unsigned index = packet->streamIndex();
    AVCodecContext* decoder = getCodecContext(index);
    if (!decoder)
        return Frame();

    FFPtr<AVFrame> decoded(av_frame_alloc());
    if (!decoded)
        throw std::bad_alloc();
    Frame frame;

    if (decoder->codec_type == AVMEDIA_TYPE_VIDEO) {
        int sent = avcodec_send_packet(decoder, packet.get());
        int received = AVERROR(EAGAIN);
        if (sent == AVERROR(EAGAIN)) {
            // The decoder holds a picture it wants taken first.
            received = avcodec_receive_frame(decoder, decoded.get());
            // The packet was refused before, so it is sent again now that a picture has been taken
            // out.
            if (received >= 0)
                avcodec_send_packet(decoder, packet.get());
        } else if (sent >= 0) {
            received = avcodec_receive_frame(decoder, decoded.get());
        }
        // A packet that cannot be decoded is logged and gives an empty frame, so the caller can
        // carry on with the next one.
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            logger::warning("Could not decode video from %s:%d", url_.c_str(), int(index));
            return Frame();
        }
        // Not an error: with reordered pictures, a decoder takes in several packets before the
        // first picture comes out.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return Frame();
        if (received < 0) {
            logger::warning("Could not decode video from %s:%d", url_.c_str(), int(index));
            return Frame();
        }
        // Renaming must stand first, because && would otherwise skip it. A range that the decoder
        // did set is kept.
        if (mapFullRangeFormat(decoded.get()) && decoded->color_range == AVCOL_RANGE_UNSPECIFIED)
            decoded->color_range = AVCOL_RANGE_JPEG;
        frame.setPicture(Picture(decoded.get()));
    } else if (decoder->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (avcodec_send_packet(decoder, packet.get()) < 0 || avcodec_receive_frame(decoder, decoded.get()) < 0) {
            logger::warning("Could not decode audio from %s:%d", url_.c_str(), int(index));
            return Frame();
        }
        AudioBuffer buffer;
        buffer.loadAVFrame(decoded.get());
        frame.setAudioBuffer(buffer);
    } else {
        const char* type = av_get_media_type_string(decoder->codec_type);
        logger::warning("%s:%d media format \"%s\" is not supported", url_.c_str(), int(index),
                        type ? type : "unknown");
        return Frame();
    }

    if (!frame.empty()) {
        // The decoder derives this from the packet times, which readPacketInto has already turned
        // into microseconds.
        if (decoded->best_effort_timestamp != AV_NOPTS_VALUE)
            frame.setPTS(Timestamp(decoded->best_effort_timestamp));
        else
            frame.setPTS(Timestamp());
    }
    return frame;
}

// Takes over opened decoders from another input, so switching between alike inputs need not open
// them again. Both contexts must be open with equal stream counts, or nothing happens. Call it
// before the other one is closed, since close destroys its decoders.
void FormatContext::moveDecodersFromContext(FormatContext* other)
{
    if (!other || other == this || !context_ || !other->context_)
        return;
    if (context_->nb_streams != other->context_->nb_streams)
        return;

    for (auto& entry : other->decoders_) {
        const int index = entry.first;
        // Null entries are failed opens or decoders already taken, so there is nothing to move.
        if (!entry.second || index < 0 || unsigned(index) >= context_->nb_streams)
            continue;
        // Streams are paired by index. After a move the other context's entry stays as null, so
        // its getCodecContext returns null for that stream until it is closed.
        if (sameCodecParameters(context_->streams[index]->codecpar, other->context_->streams[index]->codecpar)) {
            // Taking it leaves the other context's entry empty.
            decoders_[index] = std::move(entry.second);
            logger::log(logger::Debug) << "Reused decoder for stream " << index << " from " << other->url_ << " in "
                                       << url_ << " decoding";
        } else {
            logger::log(logger::Debug) << "Could not reuse decoder for stream " << index << " from " << other->url_
                                       << " in " << url_ << " decoding, codec parameters differ";
        }
    }
}

// Calling it twice does no harm, as the second call finds no input. The URL is kept, so open can
// follow directly.
void FormatContext::close()
{
    if (!context_)
        return;
    // Decoders first: they were opened on the input's streams.
    decoders_.clear();
    context_.reset();
    logger::log(logger::Debug) << url_ << " closed, " << packetsRead_ << " packets read";
}

std::string FormatContext::debugDescription() const
{
    std::ostringstream text;
    text << (url_.empty() ? "(no url)" : url_);
    // The details below are read from the input, so a closed context stops here.
    if (!context_) {
        text << " (closed)";
        return text.str();
    }
    text << ", " << (context_->iformat && context_->iformat->name ? context_->iformat->name : "?") << ", "
         << context_->nb_streams << " streams, time origin " << timeOrigin_ << ", " << packetsRead_
         << " packets read";
    if (eof_)
        text << ", at end";
    return text.str();
}

std::ostream& operator<<(std::ostream& out, const FormatContext& context)
{
    return out << context.debugDescription();
}

} // namespace mmffmpeg
