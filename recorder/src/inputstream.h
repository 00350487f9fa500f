// Recorder inputs: one FFmpeg demuxer per input, read on a thread of its own
// into a short packet queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pthread.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <mmffmpeg/packet.h>

#include "simplemutex.h"
#include "timeleap.h"
#include "wakeup.h"

using mmffmpeg::Packet;

// Only audio and video are recorded; other streams (data, subtitles) are skipped.
bool isRecorded(const AVStream* stream);

// Streams and container metadata of one opened demuxer, copied when it was
// opened. Output files keep pointers into it, so it outlives reopens of the
// live demuxer, which is closed (sockets and all) as soon as it is replaced.
class InputLayout {
public:
    explicit InputLayout(const AVFormatContext* source);
    ~InputLayout();
    InputLayout(const InputLayout&) = delete;
    InputLayout& operator=(const InputLayout&) = delete;

    unsigned streamCount() const { return ctx_->nb_streams; }
    AVStream* stream(unsigned index) const { return index < ctx_->nb_streams ? ctx_->streams[index] : nullptr; }
    std::string metadata(const std::string& key) const;
    // An audio or video stream files take: not one held back.
    bool recorded(unsigned index) const;

    // While the layout is made, before anyone else sees it: a stream whose
    // parameters are not known yet is held back; parameters found later.
    void hold(unsigned index) { held_.insert(index); }
    void setParameters(unsigned index, const AVCodecParameters* parameters);

private:
    AVFormatContext* ctx_;
    std::set<unsigned> held_;
};

class IInputStream {
public:
    virtual ~IInputStream() = default;
    virtual std::string metadata(const std::string& key) = 0;
    virtual std::string describe() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual unsigned streamCount() = 0;
    virtual AVStream* stream(unsigned index) = 0;
    virtual std::shared_ptr<Packet> popPacket() = 0;
    virtual std::shared_ptr<Packet> peekPacket() = 0;
    virtual bool headIsVideoKeyFrame() = 0;
    // The packet at the head of the queue breaks its stream's times with a
    // jump forward; *why tells the input, the stream and both times.
    virtual bool headLeaps(std::string* why) { (void)why; return false; }
    virtual bool isAlive() = 0;
    // The streams of the last opened demuxer; null before the first open.
    virtual std::shared_ptr<InputLayout> layout() = 0;
    // The url as given, for log lines.
    virtual const std::string& name() const = 0;
    // Whom to wake when packets arrive or the input's state changes; set
    // before start. An input that wakes no one is looked at now and then.
    virtual void setWakeup(std::shared_ptr<Wakeup>) {}
};

class InputFileReader {
public:
    explicit InputFileReader(std::string url);
    ~InputFileReader();
    InputFileReader(const InputFileReader&) = delete;
    InputFileReader& operator=(const InputFileReader&) = delete;

    // Replaces (and closes) any demuxer open before. Throws constant texts.
    void open(const AVIOInterruptCB& interrupt);
    void close();
    bool isOpen() const { return open_.load(); }
    bool isStreamed() const;
    // A file: it reads ahead as fast as the disk goes.
    bool isSeekable() const;
    bool isRawPacketInput() const { return raw_packet_input_; }

    // From the layout of the last open; safe from any thread.
    unsigned streamCount() const;
    AVStream* stream(unsigned index) const;
    std::string metadata(const std::string& key) const;
    std::shared_ptr<InputLayout> layout() const;

    // Reading thread only. *video tells whether the packet's stream is video;
    // *leap is set to a description when its time jumps forward.
    std::shared_ptr<Packet> readPacket(bool* video, std::string* leap);
    void setKeyFrameFlag(AVPacket& packet) const;

private:
    std::shared_ptr<Packet> freePacket();
    // Streams a demuxer found after it was opened go into the layout, once
    // their parameters are known: a decoder finds those the demuxer lacks.
    void takeNewStreams();
    void learnNewStream(const AVPacket& packet);
    void publishLayout();
    void forgetNewStreams();

    struct NewStream {
        AVCodecContext* decoder = nullptr;
        int packets = 0;
    };

    AVFormatContext* ctx_ = nullptr;
    AVPacket* read_ = nullptr; // what av_read_frame fills, kept from packet to packet
    // Packets handed out before, filled again once no one else holds them.
    std::vector<std::shared_ptr<Packet>> pool_;
    size_t pool_next_ = 0;
    std::string url_;
    int64_t time_origin_ = 0;
    int64_t packets_read_ = 0;
    int64_t dropped_packets_ = 0;
    bool raw_packet_input_ = false;
    std::atomic<bool> open_{false};
    std::set<unsigned> skipped_logged_; // skipped streams already logged
    unsigned streams_known_ = 0;        // of ctx_, in the layout
    std::map<unsigned, NewStream> appearing_;             // parameters still unknown
    std::map<unsigned, AVCodecParameters*> learned_;      // found by decoding
    TimeLeaps leaps_;

    mutable SimpleMutex layout_lock_;
    std::shared_ptr<InputLayout> layout_;
};

class InputStream : public IInputStream {
public:
    enum State : uint32_t { Opening = 0, Reading = 1, Stopping = 2, Closed = 3 };

    explicit InputStream(const std::string& url);
    ~InputStream() override;

    std::string metadata(const std::string& key) override;
    std::string describe() override;
    void start() override;
    void stop() override;
    unsigned streamCount() override { return reader_.streamCount(); }
    AVStream* stream(unsigned index) override { return reader_.stream(index); }
    std::shared_ptr<Packet> popPacket() override;
    std::shared_ptr<Packet> peekPacket() override;
    bool headIsVideoKeyFrame() override;
    bool headLeaps(std::string* why) override;
    bool isAlive() override;
    std::shared_ptr<InputLayout> layout() override { return reader_.layout(); }
    void setWakeup(std::shared_ptr<Wakeup> wakeup) override { wakeup_ = std::move(wakeup); }

    const std::string& name() const override { return name_; }

private:
    struct Queued {
        std::shared_ptr<Packet> packet;
        bool video;
        std::string leap; // empty unless the packet's time jumps forward
    };

    static void* threadMain(void* self);
    static int interruptCallback(void* self);
    void run();
    void setState(uint32_t state);
    void wake();
    // After a stop: queues what the demuxer read before it, without a bound.
    void drainReader();

    std::string name_;
    InputFileReader reader_;
    std::deque<Queued> queue_;
    SimpleMutex queue_lock_;
    SimpleCondition room_;        // the reading thread waits on it while the queue is full
    bool reader_waiting_ = false; // under the queue lock
    SimpleMutex state_lock_;
    std::shared_ptr<Wakeup> wakeup_;
    pthread_t thread_{};
    bool thread_started_ = false;
    std::atomic<uint32_t> state_{Closed};
    std::atomic<bool> finished_{true}; // the reading thread has ended
};
