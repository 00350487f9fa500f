#include "inputstream.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include <unistd.h>

#include <logger.h>
#include <ffext.h>
#include <mmffmpeg/h264.h>
#include <mmffmpeg/packettime.h>

namespace {

// FFmpeg's probing decodes frames on this thread: give it a real stack.
const size_t kReaderStack = 4 * 1024 * 1024;
const size_t kQueueLimit = 10;
// A full queue lets its reader go on once the writer has taken this many.
const size_t kQueueResume = kQueueLimit / 2;
// A file input wakes the recording thread once per this many packets.
const size_t kWakeBatch = kQueueLimit / 2;
// The queue, a packet being written and one being read, with room to spare.
const size_t kPoolSize = kQueueLimit + 6;
// What a demuxer may still hand out once its source is cut off: a frame or
// two per stream, or what its read buffer holds. A bound all the same.
const size_t kDrainLimit = 1000;
const AVRational kMicro{1, 1000000};

// Wakes the reading thread out of a system call the interrupt callback
// cannot end: opening a FIFO that has no writer, a read FFmpeg does not poll.
int wakeSignal()
{
    return SIGRTMIN + 1;
}

void onWake(int) {}

int64_t monotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void installWakeHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = onWake;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the blocked call must return EINTR.
        sigaction(wakeSignal(), &action, nullptr);
    });
}

} // namespace

bool isRecorded(const AVStream* stream)
{
    const AVMediaType type = stream->codecpar->codec_type;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

namespace {

// What a muxer needs to write a stream's header.
bool parametersKnown(const AVCodecParameters* p)
{
    if (p->codec_type == AVMEDIA_TYPE_AUDIO)
        return p->sample_rate > 0 && p->ch_layout.nb_channels > 0;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO)
        return p->width > 0 && p->height > 0;
    return true;
}

// Packets of a new stream decoded to find its parameters before it is given up.
const int kLearnPackets = 100;

} // namespace

InputLayout::InputLayout(const AVFormatContext* source) : ctx_(avformat_alloc_context())
{
    if (!ctx_)
        throw "can't open input file";
    for (unsigned i = 0; i < source->nb_streams; ++i) {
        const AVStream* in = source->streams[i];
        AVStream* st = avformat_new_stream(ctx_, nullptr);
        if (!st || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) {
            avformat_free_context(ctx_);
            throw "can't open input file";
        }
        st->id = in->id;
        st->time_base = in->time_base;
        st->avg_frame_rate = in->avg_frame_rate;
        st->r_frame_rate = in->r_frame_rate;
        st->sample_aspect_ratio = in->sample_aspect_ratio;
        st->disposition = in->disposition;
    }
    av_dict_copy(&ctx_->metadata, source->metadata, 0);
}

InputLayout::~InputLayout() { avformat_free_context(ctx_); }

bool InputLayout::recorded(unsigned index) const
{
    return index < ctx_->nb_streams && isRecorded(ctx_->streams[index]) && !held_.count(index);
}

void InputLayout::setParameters(unsigned index, const AVCodecParameters* parameters)
{
    if (index < ctx_->nb_streams && avcodec_parameters_copy(ctx_->streams[index]->codecpar, parameters) < 0)
        held_.insert(index);
}

std::string InputLayout::metadata(const std::string& key) const
{
    const AVDictionaryEntry* e = av_dict_get(ctx_->metadata, key.c_str(), nullptr, AV_DICT_MATCH_CASE);
    return e && e->value ? e->value : "";
}

// ---------------------------------------------------------------------------

InputFileReader::InputFileReader(std::string url) : read_(av_packet_alloc()), url_(std::move(url)) {}

InputFileReader::~InputFileReader()
{
    close();
    av_packet_free(&read_);
}

void InputFileReader::open(const AVIOInterruptCB& interrupt)
{
    // A reopen must not leave the previous connection behind.
    close();

    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx)
        throw "can't open input file";
    ctx->interrupt_callback = interrupt;
    if (ffext_open_input(&ctx, url_.c_str(), nullptr, nullptr) != 0)
        throw "can't open input file";

    raw_packet_input_ = ctx->iformat && ctx->iformat->name &&
                        std::string(ctx->iformat->name) == FFEXT_RAWPACKET_NAME;
    if (raw_packet_input_) {
        logger::debug("%s: rawpacket input, not probed", url_.c_str());
    } else if (avformat_find_stream_info(ctx, nullptr) < 0) {
        avformat_close_input(&ctx);
        throw "can't find stream info";
    }

    std::shared_ptr<InputLayout> layout;
    try {
        layout = std::make_shared<InputLayout>(ctx);
    } catch (...) {
        avformat_close_input(&ctx);
        throw;
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVMediaType type = ctx->streams[i]->codecpar->codec_type;
        if (!isRecorded(ctx->streams[i]) && skipped_logged_.insert(i).second) {
            const char* kind = av_get_media_type_string(type);
            logger::warning("%s: stream %u is %s, neither audio nor video: not recorded", url_.c_str(), i,
                            kind ? kind : "of unknown type");
        }
    }
    time_origin_ = ctx->start_time_realtime == AV_NOPTS_VALUE ? 0 : ctx->start_time_realtime;
    logger::debug("%s opened, time origin %ld", url_.c_str(), long(time_origin_));
    packets_read_ = 0;
    dropped_packets_ = 0;
    streams_known_ = ctx->nb_streams;
    forgetNewStreams();
    leaps_.reset();
    ctx_ = ctx;
    open_.store(true);
    SimpleMutexLock hold(layout_lock_);
    layout_ = layout;
}

void InputFileReader::close()
{
    if (!ctx_)
        return;
    open_.store(false);
    logger::debug("%s closed, %lld packets read", url_.c_str(), (long long)packets_read_);
    avformat_close_input(&ctx_);
    forgetNewStreams();
}

bool InputFileReader::isStreamed() const
{
    return ctx_ && ctx_->pb && !(ctx_->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

bool InputFileReader::isSeekable() const
{
    return ctx_ && ctx_->pb && (ctx_->pb->seekable & AVIO_SEEKABLE_NORMAL);
}

std::shared_ptr<InputLayout> InputFileReader::layout() const
{
    SimpleMutexLock hold(layout_lock_);
    return layout_;
}

unsigned InputFileReader::streamCount() const
{
    auto l = layout();
    return l ? l->streamCount() : 0;
}

AVStream* InputFileReader::stream(unsigned index) const
{
    // The pointer stays valid while the layout lives: callers that keep it
    // hold layout() as well.
    auto l = layout();
    return l ? l->stream(index) : nullptr;
}

std::string InputFileReader::metadata(const std::string& key) const
{
    auto l = layout();
    return l ? l->metadata(key) : "";
}

std::shared_ptr<Packet> InputFileReader::freePacket()
{
    // Only this thread hands pool packets out: a count of one means the
    // recording thread has let go of it, and the fence makes its last use
    // happen before the refill.
    for (size_t n = 0; n < pool_.size(); ++n) {
        std::shared_ptr<Packet>& p = pool_[pool_next_];
        pool_next_ = (pool_next_ + 1) % pool_.size();
        if (p.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            return p;
        }
    }
    auto fresh = std::make_shared<Packet>();
    if (pool_.size() < kPoolSize)
        pool_.push_back(fresh);
    return fresh;
}

void InputFileReader::takeNewStreams()
{
    for (unsigned i = streams_known_; i < ctx_->nb_streams; ++i) {
        const AVStream* st = ctx_->streams[i];
        const char* kind = av_get_media_type_string(st->codecpar->codec_type);
        if (!isRecorded(st)) {
            if (skipped_logged_.insert(i).second)
                logger::warning("%s: stream %u is %s, neither audio nor video: not recorded", url_.c_str(), i,
                                kind ? kind : "of unknown type");
            continue;
        }
        const bool known = parametersKnown(st->codecpar);
        logger::warning("%s: stream %u (%s) appeared while recording, recorded from the next file%s", url_.c_str(), i,
                        kind, known ? "" : " once its parameters are known");
        if (known)
            continue;
        // The demuxer found its parameters only while probing at the open.
        NewStream learning;
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        learning.decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (learning.decoder) {
            learning.decoder->thread_count = 1;
            if (avcodec_parameters_to_context(learning.decoder, st->codecpar) < 0 ||
                avcodec_open2(learning.decoder, codec, nullptr) < 0)
                avcodec_free_context(&learning.decoder);
        }
        if (!learning.decoder)
            logger::warning("%s: stream %u: no decoder tells its parameters, not recorded", url_.c_str(), i);
        appearing_[i] = learning;
    }
    streams_known_ = ctx_->nb_streams;
    publishLayout();
}

void InputFileReader::learnNewStream(const AVPacket& packet)
{
    auto found = appearing_.find(unsigned(packet.stream_index));
    if (found == appearing_.end() || !found->second.decoder)
        return;
    NewStream& learning = found->second;
    AVFrame* frame = av_frame_alloc();
    bool known = false;
    if (frame && avcodec_send_packet(learning.decoder, &packet) == 0 &&
        avcodec_receive_frame(learning.decoder, frame) == 0) {
        AVCodecParameters* parameters = avcodec_parameters_alloc();
        if (parameters && avcodec_parameters_from_context(parameters, learning.decoder) >= 0 &&
            parametersKnown(parameters)) {
            learned_[found->first] = parameters;
            known = true;
        } else {
            avcodec_parameters_free(&parameters);
        }
    }
    av_frame_free(&frame);
    if (!known && ++learning.packets < kLearnPackets)
        return;
    if (known)
        logger::info("%s: stream %d: parameters known, recorded from the next file", url_.c_str(), packet.stream_index);
    else
        logger::warning("%s: stream %d: its parameters cannot be found, not recorded", url_.c_str(),
                        packet.stream_index);
    avcodec_free_context(&learning.decoder);
    if (known) {
        appearing_.erase(found);
        publishLayout();
    }
}

void InputFileReader::publishLayout()
{
    std::shared_ptr<InputLayout> layout = std::make_shared<InputLayout>(ctx_);
    for (const auto& learning : appearing_)
        layout->hold(learning.first);
    for (const auto& parameters : learned_)
        layout->setParameters(parameters.first, parameters.second);
    SimpleMutexLock hold(layout_lock_);
    layout_ = layout;
}

void InputFileReader::forgetNewStreams()
{
    for (auto& learning : appearing_)
        avcodec_free_context(&learning.second.decoder);
    appearing_.clear();
    for (auto& parameters : learned_)
        avcodec_parameters_free(&parameters.second);
    learned_.clear();
}

std::shared_ptr<Packet> InputFileReader::readPacket(bool* video, std::string* leap)
{
    AVPacket* pkt = read_;
    if (!pkt)
        throw "av_read_frame failed";
    const AVStream* st = nullptr;
    for (;;) {
        if (!ctx_ || av_read_frame(ctx_, pkt) != 0) {
            av_packet_unref(pkt);
            throw "av_read_frame failed";
        }
        ++packets_read_;
        // An MPEG-TS stream may announce a stream it did not have at the start.
        if (ctx_->nb_streams > streams_known_)
            takeNewStreams();

        st = (pkt->stream_index >= 0 && unsigned(pkt->stream_index) < ctx_->nb_streams)
                 ? ctx_->streams[pkt->stream_index] : nullptr;
        if (st && !isRecorded(st)) {
            av_packet_unref(pkt);
            continue;
        }
        if (!appearing_.empty())
            learnNewStream(*pkt);
        const int64_t pts = pkt->pts, dts = pkt->dts;
        if (mmffmpeg::packetToMicroseconds(*pkt, st ? st->time_base : kMicro, time_origin_)) {
            TimeLeaps::Leap jump;
            if (pkt->dts != AV_NOPTS_VALUE &&
                !leaps_.accept(unsigned(pkt->stream_index), dts != AV_NOPTS_VALUE ? dts : pts, pkt->dts,
                               monotonicUs(), &jump)) {
                const AVRational tb = st ? st->time_base : kMicro;
                char text[512];
                snprintf(text, sizeof(text),
                         "%s: the time of stream %d jumps forward from dts %lld to %lld (%d/%d), %.3f s where the "
                         "wall clock gives %.3f s",
                         url_.c_str(), pkt->stream_index, (long long)jump.from_dts, (long long)jump.to_dts, tb.num,
                         tb.den, double(jump.step_us) / 1e6, double(jump.passed_us) / 1e6);
                *leap = text;
            }
            break;
        }
        // A hostile origin or a jump: no time of ours can stand for it.
        logger::print(dropped_packets_++ ? logger::Debug : logger::Warning,
                      "%s: packet of stream %d dropped, its time (pts %lld, dts %lld) cannot be represented",
                      url_.c_str(), pkt->stream_index, (long long)pts, (long long)dts);
        av_packet_unref(pkt);
    }
    // Kept as a 32-bit value; one that does not fit is unknown.
    if (pkt->duration > INT32_MAX || pkt->duration < INT32_MIN)
        pkt->duration = 0;

    if (!raw_packet_input_)
        setKeyFrameFlag(*pkt);
    *video = st && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;

    std::shared_ptr<Packet> packet = freePacket();
    packet->refill(*pkt);
    av_packet_unref(pkt);
    return packet;
}

void InputFileReader::setKeyFrameFlag(AVPacket& packet) const
{
    mmffmpeg::setKeyFrameFlag(packet, ctx_);
}

// ---------------------------------------------------------------------------

InputStream::InputStream(const std::string& url) : name_(url), reader_(url)
{
    logger::debug("input stream '%s' created", name_.c_str());
}

InputStream::~InputStream()
{
    stop();
    logger::debug("input stream '%s' deleted", name_.c_str());
}

void InputStream::setState(uint32_t state)
{
    state_.store(state, std::memory_order_seq_cst);
}

void InputStream::wake()
{
    if (wakeup_)
        wakeup_->notify();
}

int InputStream::interruptCallback(void* self)
{
    // Lets stop() break a blocking open or read.
    return static_cast<InputStream*>(self)->state_.load() == Stopping;
}

void InputStream::start()
{
    logger::debug("input stream %s starting...", name_.c_str());
    if (thread_started_)
        return;
    installWakeHandler();
    // Set here, not on the thread, so that a stop() right after start() wins.
    setState(Opening);
    finished_.store(false);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kReaderStack);
    int rc = pthread_create(&thread_, &attr, threadMain, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        setState(Closed);
        throw "couldn't create reading thread";
    }
    thread_started_ = true;
}

void InputStream::stop()
{
    if (state_.load() == Closed && !thread_started_)
        return;
    if (state_.load() != Closed) {
        logger::debug("input stream %s stopping...", name_.c_str());
        SimpleMutexLock hold(state_lock_);
        if (state_.load() != Closed)
            setState(Stopping);
    }
    {
        // Under the queue lock: a reader that saw room for nothing just
        // before the state changed is waiting by now.
        SimpleMutexLock hold(queue_lock_);
        room_.broadcast();
    }
    if (thread_started_) {
        // After a short grace the signal is repeated, since one that lands
        // just before the blocking call is lost.
        for (int i = 0; !finished_.load(); ++i) {
            if (i >= 5)
                pthread_kill(thread_, wakeSignal());
            usleep(10000);
        }
        pthread_join(thread_, nullptr);
        thread_started_ = false;
    }
}

void* InputStream::threadMain(void* self)
{
    static_cast<InputStream*>(self)->run();
    return nullptr;
}

void InputStream::run()
{
    const AVIOInterruptCB interrupt{interruptCallback, this};
    int open_failure_level = logger::Error;
    auto running = [this] {
        uint32_t s = state_.load();
        return s == Opening || s == Reading;
    };

    while (state_.load() == Opening) {
        try {
            reader_.open(interrupt);
        } catch (const char*) {
            // An open that a stop broke is no failure worth a line.
            if (state_.load() == Opening)
                logger::print(open_failure_level, "can't open input stream %s", name_.c_str());
            for (int i = 0; i < 50 && state_.load() == Opening; ++i)
                usleep(100000);
            open_failure_level = logger::Debug;
            continue;
        }
        while (running()) {
            {
                SimpleMutexLock hold(queue_lock_);
                while (queue_.size() >= kQueueLimit && running()) {
                    reader_waiting_ = true;
                    room_.wait(queue_lock_);
                    reader_waiting_ = false;
                }
            }
            if (state_.load() == Stopping)
                break;
            try {
                bool video = false;
                std::string leap;
                std::shared_ptr<Packet> packet = reader_.readPacket(&video, &leap);
                size_t queued;
                {
                    SimpleMutexLock hold(queue_lock_);
                    queue_.push_back(Queued{packet, video, std::move(leap)});
                    queued = queue_.size();
                }
                bool became_alive = false;
                if (state_.load() == Opening) {
                    SimpleMutexLock hold(state_lock_);
                    if (state_.load() == Opening) {
                        setState(Reading);
                        became_alive = true;
                    }
                }
                // A file is read far ahead of its writing: waking the
                // recording thread for every packet would only add task
                // switches. Other inputs deliver at their source's pace.
                if (became_alive || queued >= kWakeBatch || !reader_.isSeekable())
                    wake();
            } catch (const char*) {
                logger::warning("couldn't read packet, read thread stopped");
                {
                    SimpleMutexLock hold(state_lock_);
                    if (state_.load() == Reading) {
                        if (reader_.isStreamed()) {
                            setState(Opening);
                        } else {
                            setState(Stopping);
                            logger::info("%s is not streamed and won't be reopened", name_.c_str());
                        }
                    }
                }
                wake();
                open_failure_level = logger::Error;
                break;
            }
        }
    }
    if (state_.load() == Stopping)
        drainReader();
    logger::debug("input stream %s closed", name_.c_str());
    reader_.close();
    // Under the lock, so that a stop() deciding on Stopping cannot overwrite it.
    {
        SimpleMutexLock hold(state_lock_);
        setState(Closed);
    }
    wake();
    finished_.store(true);
}

void InputStream::drainReader()
{
    // The interrupt callback now ends every read from the source, but the
    // demuxer and its parsers still hold the last packets received: a stream
    // sends the end of a frame only with the start of the next one.
    size_t drained = 0;
    for (; drained < kDrainLimit; ++drained) {
        bool video = false;
        std::string leap;
        std::shared_ptr<Packet> packet;
        try {
            packet = reader_.readPacket(&video, &leap);
        } catch (const char*) {
            break;
        }
        SimpleMutexLock hold(queue_lock_);
        queue_.push_back(Queued{packet, video, std::move(leap)});
    }
    if (drained > 0) {
        logger::debug("input stream %s: %d packets the demuxer still held queued at stop", name_.c_str(),
                      int(drained));
        wake();
    }
}

std::string InputStream::metadata(const std::string& key)
{
    return isAlive() ? reader_.metadata(key) : std::string();
}

std::string InputStream::describe()
{
    if (!isAlive())
        return name_;
    auto l = reader_.layout();
    if (!l)
        return name_;
    std::string title = l->metadata("title");
    std::string text;
    for (unsigned i = 0; i < l->streamCount(); ++i) {
        if (!l->recorded(i))
            continue;
        if (!text.empty())
            text += "|";
        text += title + (l->stream(i)->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? ":video" : ":audio");
    }
    return text;
}

std::shared_ptr<Packet> InputStream::popPacket()
{
    SimpleMutexLock hold(queue_lock_);
    if (queue_.empty())
        return nullptr;
    std::shared_ptr<Packet> p = queue_.front().packet;
    queue_.pop_front();
    if (reader_waiting_ && queue_.size() <= kQueueResume)
        room_.signal();
    return p;
}

std::shared_ptr<Packet> InputStream::peekPacket()
{
    SimpleMutexLock hold(queue_lock_);
    return queue_.empty() ? nullptr : queue_.front().packet;
}

bool InputStream::headIsVideoKeyFrame()
{
    SimpleMutexLock hold(queue_lock_);
    return !queue_.empty() && queue_.front().video && queue_.front().packet->isKeyFrame();
}

bool InputStream::headLeaps(std::string* why)
{
    SimpleMutexLock hold(queue_lock_);
    if (queue_.empty() || queue_.front().leap.empty())
        return false;
    *why = queue_.front().leap;
    return true;
}

bool InputStream::isAlive()
{
    if (reader_.isOpen() && state_.load() == Reading)
        return true;
    SimpleMutexLock hold(queue_lock_);
    return !queue_.empty();
}
