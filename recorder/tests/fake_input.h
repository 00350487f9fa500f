// An input fed by the test itself: packets are queued by hand and the
// streams are whatever the test describes.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "inputstream.h"

// An entry's place in the vector given to FakeInput becomes its stream index, because the
// constructor adds the streams in that order.
struct StreamSpec {
    AVMediaType type;
    AVRational time_base;
};

class FakeInput : public IInputStream {
public:
    FakeInput(std::string name, const std::vector<StreamSpec>& streams, std::string title = "")
        : name_(std::move(name))
    {
        // A scratch context: it lives just long enough to describe the streams to InputLayout, so
        // nothing after the constructor may reach for src.
        AVFormatContext* src = avformat_alloc_context();
        for (const StreamSpec& wanted : streams) {
            AVStream* st = avformat_new_stream(src, nullptr);
            st->time_base = wanted.time_base;
            st->codecpar->codec_type = wanted.type;
            if (wanted.type == AVMEDIA_TYPE_VIDEO) {
                st->codecpar->codec_id = AV_CODEC_ID_MJPEG;
                st->codecpar->width = 64;
                st->codecpar->height = 48;
            } else {
                st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
                st->codecpar->sample_rate = 48000;
                av_channel_layout_default(&st->codecpar->ch_layout, 1);
                st->codecpar->format = 1; // AV_SAMPLE_FMT_S16
            }
        }
        if (!title.empty())
            av_dict_set(&src->metadata, "title", title.c_str(), 0);
        layout_ = std::make_shared<InputLayout>(src);
        // This has to follow the making of layout_, which reads the streams and the title from
        // src.
        avformat_free_context(src);
    }

    // A packet of `stream` at `us` microseconds.
    // `leap`: the packet breaks its stream's times, as a reader tells it.
    void push(unsigned stream, int64_t us, bool key, int64_t duration = 0, int size = 100, const char* leap = nullptr)
    {
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, size);
        // av_new_packet leaves the payload uninitialised, so it is filled to give the same bytes
        // in each run.
        memset(pkt->data, 0x55, size);
        pkt->stream_index = int(stream);
        // The value is stored as given, without rescaling to the stream's time_base, and with pts
        // equal to dts a test cannot describe reordered frames.
        pkt->pts = pkt->dts = us;
        pkt->duration = duration;
        pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
        {
            // The block ends the lock before notify() below, so a thread woken by it does not run
            // straight into a mutex still held here.
            std::lock_guard<std::mutex> hold(mutex_);
            queue_.push_back(std::make_shared<Packet>(*pkt));
            if (leap)
                leaps_[queue_.back().get()] = leap;
        }
        av_packet_free(&pkt);
        if (wakeup_)
            wakeup_->notify();
    }
    // Judges the head without taking it. `why` is written only when the answer is true.
    bool headLeaps(std::string* why) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (queue_.empty())
            return false;
        auto found = leaps_.find(queue_.front().get());
        if (found == leaps_.end())
            return false;
        *why = found->second;
        return true;
    }
    size_t queued()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return queue_.size();
    }
    // Nothing queued and the recorder done with the last packet it took
    // (an empty queue alone can mean one packet is still on its way out).
    bool drained()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // last_taken_ expires when the last shared_ptr to that packet is gone. Before the first
        // pop it is empty, which also counts as expired.
        return queue_.empty() && last_taken_.expired();
    }

    std::string metadata(const std::string& key) override { return isAlive() ? layout_->metadata(key) : ""; }
    std::string describe() override
    {
        // The title is repeated for each stream: title "cam" with video and audio gives
        // "cam:video|cam:audio".
        std::string text;
        for (unsigned i = 0; i < layout_->streamCount(); ++i) {
            text += (i ? "|" : "") + layout_->metadata("title") +
                    (layout_->stream(i)->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? ":video" : ":audio");
        }
        return text;
    }
    void start() override {}
    void stop() override {}
    unsigned streamCount() override { return layout_->streamCount(); }
    AVStream* stream(unsigned index) override { return layout_->stream(index); }
    std::shared_ptr<Packet> popPacket() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (queue_.empty())
            return nullptr;
        auto p = queue_.front();
        queue_.pop_front();
        // Must go with the packet: the key is a bare address, and a later packet allocated at the
        // same place would inherit the leap.
        leaps_.erase(p.get());
        last_taken_ = p;
        return p;
    }
    std::shared_ptr<Packet> peekPacket() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return queue_.empty() ? nullptr : queue_.front();
    }
    bool headIsVideoKeyFrame() override
    {
        // peekPacket() takes mutex_, which is not recursive, so this method must not hold it
        // already.
        auto p = peekPacket();
        return p && p->isKeyFrame() && layout_->stream(p->streamIndex()) &&
               layout_->stream(p->streamIndex())->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    }
    // After a test clears `alive`, the input still counts as alive until its queue is empty, so
    // packets already pushed can be read.
    bool isAlive() override { return alive || queued() > 0; }
    std::shared_ptr<InputLayout> layout() override { return layout_; }
    void setWakeup(std::shared_ptr<Wakeup> wakeup) override { wakeup_ = std::move(wakeup); }
    const std::string& name() const override { return name_; }

    std::atomic<bool> alive{true};

private:
    std::string name_;
    std::shared_ptr<InputLayout> layout_;
    std::shared_ptr<Wakeup> wakeup_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Packet>> queue_;
    // Weak, so that the fake itself does not keep the packet alive and drained() can see the
    // reader let go.
    std::weak_ptr<Packet> last_taken_;
    std::map<const Packet*, std::string> leaps_;
};
