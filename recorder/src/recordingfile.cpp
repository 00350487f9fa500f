/*
 * Copies packets from one or more inputs into one output file without re-encoding, and guards that
 * file with a locked marker in a .rec folder. The first write() calls wait in prepare() until the
 * head of each input is a video key frame; open() then builds the container, and rebase() moves
 * packet times into it before writePacket() hands them to the muxer. Failures are thrown as string
 * literals. close(), which the destructor also runs, finishes the file and removes the marker.
 * removeStaleMarkers() clears markers that no process holds locked.
 */
#include "recordingfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ffext.h>
#include <logger.h>
#include <mmffmpeg/packettime.h>

#include "command.h"

namespace {

// Packet times come in microseconds; rebase() converts them from this base to that of the output
// stream.
const AVRational kMicro{1, 1000000};
const uid_t kMetaOwner = 99;
const gid_t kMetaGroup = 99;

std::string join(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            text += separator;
        text += items[i];
    }
    return text;
}

// Keeps the order of first appearance: titles "A", "B", "A" are later joined as "A,B".
void addOnce(std::vector<std::string>& list, const std::string& value)
{
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

// Creates dir/name afresh as a regular file, never through a symbolic link
// someone left at that name.
int createFileAt(int dirfd, const char* name, mode_t mode)
{
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // O_EXCL refuses a name that exists, links included. The old entry is unlinked and the create
    // tried once more; if another process takes the name in between, the result is -1.
    if (fd < 0 && errno == EEXIST) {
        if (unlinkat(dirfd, name, 0) == 0)
            fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    return fd;
}

// Makes the folder when missing and opens it, never through a link; throws
// `denied` on a permission error, else `failed`.
int openOwnDir(const std::string& folder, const char* failed, const char* denied, bool* created)
{
    // EEXIST is accepted whatever stands at the name. If it is a link or not a directory, the open
    // below refuses it through O_NOFOLLOW and O_DIRECTORY.
    const bool made = mkdir(folder.c_str(), 0777) == 0;
    if (!made && errno != EEXIST)
        throw errno == EACCES ? denied : failed;
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0)
        throw errno == EACCES ? denied : failed;
    if (created)
        *created = made;
    return dirfd;
}

bool writeAll(int fd, const char* data, size_t size)
{
    // A write may take only part of the data, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, or the loop might never end.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

// A non-zero groupTimestamp is the time origin of earlier files that this one continues; with
// zero, prepare() takes the origin from this file's own start. Nothing is created on disk until
// write() opens the file.
RecordingFile::RecordingFile(const std::string& directory, const std::string& name, const std::string& format,
                             std::shared_ptr<MetadataMap> metadata, const std::string& cmsData,
                             const std::vector<std::shared_ptr<IInputStream>>& inputs, int64_t groupTimestamp)
    : dir_(directory), name_(name), format_(format), path_(directory + "/" + name), group_ts_(groupTimestamp),
      continued_(groupTimestamp != 0),
      metadata_(std::move(metadata)), cms_data_(cmsData)
{
    for (const auto& input : inputs)
        inputs_.push_back(InputEntry{input, nullptr, {}});
}

// The result of close() is lost here, so a caller who must know whether the file is complete has
// to call it first.
RecordingFile::~RecordingFile() { close(); }

// While the context exists, a non-zero figure from ffext_expected_file_size() wins. Otherwise the
// answer is the sum of packet sizes, which leaves out the container's own overhead.
int64_t RecordingFile::size() const
{
    if (ctx_) {
        int64_t expected = ffext_expected_file_size(ctx_);
        if (expected != 0)
            return expected;
    }
    return bytes_;
}

// The key frame itself stays unread in its input. Returns how many inputs this file still has.
size_t RecordingFile::dropInputsAtKeyFrame()
{
    inputs_.erase(std::remove_if(inputs_.begin(), inputs_.end(),
                                 [](const InputEntry& e) { return e.input->headIsVideoKeyFrame(); }),
                  inputs_.end());
    return inputs_.size();
}

// Drops packets until each input has a video key frame at its head, and returns false while any
// input runs dry. It can be called again: an input that is ready keeps its key frame, as that is
// only peeked at.
bool RecordingFile::prepare()
{
    int64_t start = AV_NOPTS_VALUE;
    bool ready = true;
    for (InputEntry& entry : inputs_) {
        IInputStream& input = *entry.input;
        for (;;) {
            std::shared_ptr<Packet> head = input.peekPacket();
            if (!head) {
                logger::debug("Stream %s: has no packets", input.name().c_str());
                ready = false;
                break;
            }
            if (input.headIsVideoKeyFrame()) {
                logger::debug("Stream %s: head index %d, dts %ld", input.name().c_str(),
                              int(head->streamIndex()), long(head->dts()));
                // Continuing the times of earlier files: a source that went
                // back before their origin would only give packets to drop.
                std::string leap;
                if (continued_ && input.headLeaps(&leap))
                    failOnLeap(leap);
                if (group_ts_ != 0 && head->dts() < group_ts_) {
                    logger::error("%s: the time of stream %d jumps back to dts %lld (us), before the origin %lld "
                                  "of the continuous timestamps",
                                  input.name().c_str(), int(head->streamIndex()), (long long)head->dts(),
                                  (long long)group_ts_);
                    throw "packet times jump backwards";
                }
                // The earliest head wins: with heads at 5000000 and 5040000 the file starts at
                // 5000000.
                if (start == AV_NOPTS_VALUE || head->dts() < start)
                    start = head->dts();
                break;
            }
            input.popPacket();
        }
    }
    if (!ready) {
        logger::info("Waiting for all streams to have data");
        return false;
    }
    // Written times count from group_ts_, the duration from file_start_ts_. With an origin of 10 s
    // and a file starting at 70 s, the first packet is written at 60 s while the duration starts
    // at 0.
    file_start_ts_ = start;
    if (group_ts_ == 0)
        group_ts_ = start;
    logger::debug("Output file start ts %ld group ts %ld", long(file_start_ts_), long(group_ts_));
    return true;
}

void RecordingFile::open()
{
    // "mp4.f" splits into muxer "mp4" and suffix "f"; a format without a dot has an empty suffix.
    std::string muxer = format_, suffix;
    size_t dot = format_.find('.');
    if (dot != std::string::npos) {
        muxer = format_.substr(0, dot);
        suffix = format_.substr(dot + 1);
    }

    AVFormatContext* ctx = nullptr;
    if (ffext_alloc_output_context2(&ctx, nullptr, muxer.empty() ? nullptr : muxer.c_str(), path_.c_str()) < 0 ||
        !ctx)
        throw "alloc_format_context failed";
    // Stored before the try block so that deleteOutputContext() can free it on failure. A set ctx_
    // is also what write() takes as an open file.
    ctx_ = ctx;
    AVDictionary* options = nullptr;
    try {
        for (InputEntry& entry : inputs_) {
            entry.layout = entry.input->layout();
            entry.links.clear();
            unsigned count = entry.layout ? entry.layout->streamCount() : 0;
            for (unsigned i = 0; i < count; ++i) {
                AVStream* in = entry.layout->stream(i);
                if (!entry.layout->recorded(i))
                    continue;
                AVStream* out = avformat_new_stream(ctx_, nullptr);
                if (!out)
                    throw "av_new_stream failed";
                // The muxer may change this base when the header is written, so rebase() reads it
                // from the output stream, not from the input.
                out->time_base = in->time_base;
                out->avg_frame_rate = in->avg_frame_rate;
                out->r_frame_rate = in->r_frame_rate;
                out->sample_aspect_ratio = in->sample_aspect_ratio;
                if (avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
                    throw "av_new_stream failed";
                // A tag of the source container that this one cannot carry
                // would make the header fail: let the muxer choose.
                uint32_t tag = 0;
                if (ctx_->oformat->codec_tag &&
                    av_codec_get_id(ctx_->oformat->codec_tag, in->codecpar->codec_tag) != in->codecpar->codec_id &&
                    av_codec_get_tag2(ctx_->oformat->codec_tag, in->codecpar->codec_id, &tag))
                    out->codecpar->codec_tag = 0;
                // Pushed in the order the output streams are made, so that the output index finds
                // the entry. Video must wait for a key frame; other streams may start at once.
                waiting_key_.push_back(in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO);
                // The three times start unset, meaning no audio offset chosen and no packet
                // accepted yet.
                entry.links.push_back(StreamLink{in, out, AV_NOPTS_VALUE, AV_NOPTS_VALUE, AV_NOPTS_VALUE});
            }
        }

        setContainerMetadata();

        char created[32];
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        // The stamp has 20 characters, and its terminator makes 21.
        strftime(created, 21, "%FT%TZ", &utc);
        av_dict_set(&ctx_->metadata, "creation_time", created, 0);

        // Comes before avio_open2, so a marker that can be made is there before the output file
        // is.
        createMarker();

        if (!(ctx_->oformat->flags & AVFMT_NOFILE)) {
            int rc = avio_open2(&ctx_->pb, path_.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
            if (rc < 0) {
                char text[256];
                av_strerror(rc, text, sizeof(text));
                logger::error("couldn't create %s: %s", path_.c_str(), text);
                throw "avio_open2 failed";
            }
        }
        // Remembers which file was opened, so that removed() can tell it from another one put at
        // the same path later.
        struct stat st;
        if (ctx_->pb && lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            file_dev_ = st.st_dev;
            file_ino_ = st.st_ino;
        }

        if (!cms_data_.empty())
            writeCmsData();

        setMuxerOptions(muxer, suffix, &options);
        int rc = ffext_write_header(ctx_, &options);
        // av_dict_free also clears the pointer, so freeing again in the catch block does nothing.
        av_dict_free(&options);
        if (rc < 0) {
            char text[256];
            av_strerror(rc, text, sizeof(text));
            logger::error("av_write_header: '%s'", text);
            throw "av_write_header failed";
        }
    } catch (...) {
        // With packets_ still 0, this also unlinks the half-made file. As ctx_ is null afterwards,
        // a later close() returns at once and does not run the script.
        av_dict_free(&options);
        deleteOutputContext();
        throw;
    }
}

// Tags are gathered from the inputs first, then overridden by the given metadata, and only then
// copied to the context. It relies on file_start_ts_, so prepare() must have succeeded.
void RecordingFile::setContainerMetadata()
{
    std::vector<std::string> titles, authors, copyrights, descriptions;
    std::string encoder;
    for (InputEntry& entry : inputs_) {
        IInputStream& input = *entry.input;
        addOnce(titles, input.metadata("title"));
        addOnce(authors, input.metadata("author"));
        addOnce(copyrights, input.metadata("copyright"));
        if (encoder.empty())
            encoder = input.metadata("encoder");
        descriptions.push_back(input.describe());
    }

    MetadataMap tags;
    if (!titles.empty())
        tags["title"] = join(titles, ",");
    if (!authors.empty())
        tags["artist"] = join(authors, ",");
    if (!copyrights.empty())
        tags["copyright"] = join(copyrights, ",");
    if (!encoder.empty())
        tags["encoder"] = encoder;
    // With two or more inputs the comment holds their descriptions, and a given "comment" is
    // skipped so as not to replace them. With one input, its own comment is used and may be
    // overridden.
    const bool several = inputs_.size() >= 2;
    if (several)
        tags["comment"] = join(descriptions, "|");
    else if (!inputs_.empty())
        tags["comment"] = inputs_.front().input->metadata("comment");

    if (metadata_) {
        for (const auto& pair : *metadata_) {
            if (several && pair.first == "comment")
                continue;
            tags[pair.first] = pair.second;
        }
    }
    for (const auto& pair : tags) {
        if (!pair.second.empty())
            av_dict_set(&ctx_->metadata, pair.first.c_str(), pair.second.c_str(), 0);
    }
    // Set last, so a given tag of the same name cannot replace it. The value is in microseconds.
    av_dict_set(&ctx_->metadata, "timeorigin", std::to_string(long(file_start_ts_)).c_str(), 0);
}

// The movflags calls append to one string, such as "+const_vrate+empty_moov", so each must keep
// AV_DICT_APPEND or it would wipe the flags before it. Suffixes other than "f" and "p" change
// nothing.
void RecordingFile::setMuxerOptions(const std::string& muxer, const std::string& suffix, AVDictionary** options)
{
    const bool fragmented = suffix == "f" || suffix == "p";
    if (muxer == "mov") {
        av_dict_set(options, "video_track_timescale", "90000", 0);
        av_dict_set(options, "movflags", "+const_vrate", AV_DICT_APPEND);
        if (fragmented) {
            // In microseconds, so a fragment spans about 10 seconds.
            av_dict_set(options, "frag_duration", "10000000", 0);
            av_dict_set(options, "use_editlist", "1", 0);
            av_dict_set(options, "movflags", "-empty_moov", AV_DICT_APPEND);
            av_dict_set(options, "movflags", "+separate_moof", AV_DICT_APPEND);
        }
    } else if (muxer == "mp4") {
        av_dict_set(options, "video_track_timescale", "90000", 0);
        av_dict_set(options, "movflags", "+const_vrate", AV_DICT_APPEND);
        if (fragmented) {
            av_dict_set(options, "frag_duration", "10000000", 0);
            av_dict_set(options, "movflags", "+empty_moov", AV_DICT_APPEND);
            av_dict_set(options, "movflags", "+separate_moof", AV_DICT_APPEND);
            av_dict_set(options, "movflags", "+duration_update", AV_DICT_APPEND);
        }
    }
    if ((muxer == "mov" || muxer == "mp4") && suffix == "p")
        av_dict_set(options, "movflags", "+build_moov", AV_DICT_APPEND);
    av_dict_set_int(options, "calculate_expected_file_size", 1, 0);
}

// One pass takes at most one packet from each input. The result is true if any packet was taken,
// even one that was dropped, and false if none was due or the file cannot be opened yet. Time
// jumps and muxer errors are thrown.
bool RecordingFile::write(IPacketsWriteStrategy* observer, bool holdKeyFrames)
{
    if (!ctx_) {
        if (prepare())
            open();
        if (!ctx_)
            return false;
    }

    // A packet dropped below is progress all the same: its reader may be
    // waiting for room, and the packets behind it are due at once.
    bool took = false;
    std::vector<std::shared_ptr<Packet>> heap;
    for (InputEntry& entry : inputs_) {
        // Only this thread takes packets: a head seen here is the one popped.
        if (holdKeyFrames && (!entry.input->peekPacket() || entry.input->headIsVideoKeyFrame()))
            continue;
        std::string leap;
        // Must be asked before popPacket(), since it concerns the packet still at the head.
        const bool leaps = entry.input->headLeaps(&leap);
        std::shared_ptr<Packet> packet = entry.input->popPacket();
        if (!packet)
            continue;
        took = true;
        StreamLink* link = nullptr;
        for (StreamLink& l : entry.links) {
            if (unsigned(l.input->index) == packet->streamIndex()) {
                link = &l;
                break;
            }
        }
        // Streams that the layout does not record got no link in open(), so their packets end
        // here.
        if (!link)
            continue;
        // A file opened on the new times holds no stretch: only one that has
        // packets of the stream, or continues the times of earlier files.
        if (leaps && (link->last_dts != AV_NOPTS_VALUE || continued_))
            failOnLeap(leap);
        AVStream* out = link->output;
        if (!packet->isKeyFrame() && waiting_key_[out->index])
            continue;
        const Rebased rebased = rebase(*packet, *link);
        if (rebased == Rebased::Unrepresentable) {
            // The old value of dropped_ picks the level: the first drop is a warning, later ones
            // are debug lines, which keeps a long run from flooding the log.
            logger::print(dropped_++ ? logger::Debug : logger::Warning,
                          "%s: packet of stream %d dropped, its time (dts %lld) cannot be represented in %s",
                          entry.input->name().c_str(), link->input->index, (long long)packet->dts(), name_.c_str());
            continue;
        }
        if (rebased == Rebased::Backwards) {
            // Dropping it would drop the whole restarted stream, unseen, until
            // its times pass those already written.
            logger::error("%s: the time of stream %d jumps back from dts %lld to %lld (us) in %s",
                          entry.input->name().c_str(), link->input->index, (long long)link->last_dts_us,
                          (long long)packet->dts(), name_.c_str());
            throw "packet times jump backwards";
        }
        if (rebased == Rebased::BeforeStart) {
            // Audio read after the key frame that opened the file but older
            // than it: MPEG-TS would wrap it, matroska and avi cannot hold it.
            logger::debug("%s: packet of stream %d lies before the start of %s, dropped", entry.input->name().c_str(),
                          link->input->index, name_.c_str());
            continue;
        }
        // Cleared only after rebase() has accepted the packet. A key frame dropped above must not
        // let through the frames that depend on it.
        if (packet->isKeyFrame())
            waiting_key_[out->index] = false;
        // From here on the index is that of the output stream, which the sort below and the muxer
        // rely on.
        packet->setStreamIndex(unsigned(out->index));

        // Only the first pass is collected and sorted; later packets are written as they are
        // taken.
        if (first_write_)
            heap.push_back(packet);
        else
            writePacket(*packet, observer);
    }

    if (first_write_) {
        // Streams of different time bases are put in order of real time.
        std::stable_sort(heap.begin(), heap.end(), [this](const std::shared_ptr<Packet>& a,
                                                          const std::shared_ptr<Packet>& b) {
            // Raw values would mislead: 180 in 1/90000 is 2 ms and must come before 144 in
            // 1/48000, which is 3 ms.
            return av_compare_ts(a->dts(), ctx_->streams[a->streamIndex()]->time_base, b->dts(),
                                 ctx_->streams[b->streamIndex()]->time_base) < 0;
        });
        for (auto& packet : heap)
            writePacket(*packet, observer);
    }
    first_write_ = false;
    return took;
}

void RecordingFile::failOnLeap(const std::string& why)
{
    // Written on, its packets would stretch the file over a time they do not
    // fill: the jump ends the recording like one backwards.
    logger::error("%s in %s", why.c_str(), name_.c_str());
    throw "packet times jump forward";
}

// Works on copies and changes the packet, the link and the duration only once all checks have
// passed, so a refused packet leaves no trace. With an origin of 10000000 and a base of 1/90000, a
// dts of 10500000 becomes 45000.
RecordingFile::Rebased RecordingFile::rebase(Packet& packet, StreamLink& link)
{
    const AVRational tb = link.output->time_base;
    int64_t offset = link.audio_offset;
    if (offset == AV_NOPTS_VALUE) {
        offset = 0;
        if (link.output->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && packet.dts() != AV_NOPTS_VALUE) {
            // Puts the audio on its own tick grid relative to the origin.
            const int64_t tick = av_rescale_q(1, tb, kMicro);
            int64_t since;
            if (tick > 0) {
                if (!mmffmpeg::subtractTime(packet.dts(), group_ts_, &since))
                    return Rebased::Unrepresentable;
                // Rounds to the nearest tick. With a tick of 1000, a distance of 2300 gets offset
                // -300 and lands on 2000, while 2700 gets +300 and lands on 3000.
                const int64_t r = since % tick;
                offset = r < tick / 2 ? -r : tick - r;
            }
        }
    }
    // Worked out before anything is changed, so that an overflow here can still refuse the packet.
    int64_t span = 0;
    if (packet.dts() != AV_NOPTS_VALUE && !mmffmpeg::subtractTime(packet.dts(), file_start_ts_, &span))
        return Rebased::Unrepresentable;
    // An unset time passes through unchanged; false means a step would leave the 64-bit range.
    auto toFile = [&](int64_t* t) {
        int64_t shifted;
        return *t == AV_NOPTS_VALUE ||
               (mmffmpeg::subtractTime(*t, group_ts_, &shifted) && mmffmpeg::addTime(shifted, offset, &shifted) &&
                mmffmpeg::rescaleTime(shifted, kMicro, tb, t));
    };
    int64_t pts = packet.pts(), dts = packet.dts();
    if (!toFile(&pts) || !toFile(&dts))
        return Rebased::Unrepresentable;
    // Equal times pass; only a smaller dts counts as a step back. This test precedes the one for
    // negative times, so a stream already being written that restarts before the origin is
    // reported, not quietly dropped.
    if (dts != AV_NOPTS_VALUE && link.last_dts != AV_NOPTS_VALUE && dts < link.last_dts)
        return Rebased::Backwards;
    if ((pts != AV_NOPTS_VALUE && pts < 0) || (dts != AV_NOPTS_VALUE && dts < 0))
        return Rebased::BeforeStart;

    // Kept for the rest of the stream, so all its packets shift alike and the gaps between them
    // stay as they were.
    link.audio_offset = offset;
    if (dts != AV_NOPTS_VALUE) {
        link.last_dts_us = packet.dts();
        link.last_dts = dts;
    }
    // Streams do not advance in step, so the furthest one sets the duration.
    if (packet.dts() != AV_NOPTS_VALUE)
        duration_ = std::max(duration_, span);
    packet.setPTS(pts);
    packet.setDTS(dts);
    // A length, so neither origin nor offset applies: 20000 microseconds become 1800 at 1/90000.
    packet.setDuration(int32_t(av_rescale_q(packet.duration(), kMicro, tb)));
    return Rebased::Done;
}

// The observer sees a packet only after the muxer accepted it, with index and times already those
// of the output. The packet count matters beyond logging: at 0, no trailer is written and the file
// is removed.
void RecordingFile::writePacket(Packet& packet, IPacketsWriteStrategy* observer)
{
    int rc = ffext_write_frame(ctx_, &packet);
    if (rc < 0) {
        char text[256];
        av_strerror(rc, text, sizeof(text));
        logger::error("av_write_frame: '%s'", text);
        throw "av_write_frame failed";
    }
    if (observer)
        observer->onPacket(packet);
    packets_ += 1;
    bytes_ += packet.size();
}

// True means the trailer and the final flush both succeeded, or that no file was open.
bool RecordingFile::close()
{
    if (!ctx_)
        return true;
    bool complete = true;
    if (packets_ > 0) {
        int rc = av_write_trailer(ctx_);
        if (rc < 0) {
            char text[256];
            av_strerror(rc, text, sizeof(text));
            logger::error("av_write_trailer: '%s'", text);
            complete = false;
        }
    }
    // The call stands before the &&, so it runs even when the trailer has failed.
    complete = deleteOutputContext() && complete;
    if (!script_.empty()) {
        // The script starts after the file is closed and its marker gone. Its error is caught
        // because close() also runs in the destructor, where an escaping exception would end the
        // process.
        try {
            runSystemCommand(script_.c_str(), dir_.c_str(), name_.c_str(), nullptr);
        } catch (const char* e) {
            logger::error("Failed to execute '%s %s %s': '%s'", script_.c_str(), dir_.c_str(), name_.c_str(), e);
        }
    }
    logger::debug("%s closed, %ld bytes in %d packets written", name_.c_str(), long(bytes_), int(packets_));
    return complete;
}

// The order matters: the output is flushed and closed before its context is freed, and the marker
// goes last, so it covers the file until nothing more is written.
bool RecordingFile::deleteOutputContext()
{
    if (!ctx_)
        return true;
    bool flushed = true;
    if (ctx_->pb && !(ctx_->oformat->flags & AVFMT_NOFILE)) {
        // Muxers buffer (fragments, the avio buffer): a full disk may only show here.
        int rc = avio_closep(&ctx_->pb);
        if (rc < 0) {
            char text[256];
            av_strerror(rc, text, sizeof(text));
            logger::error("avio_close: '%s'", text);
            flushed = false;
        }
    }
    ffext_free_context(ctx_);
    ctx_ = nullptr;
    if (packets_ == 0)
        unlink(path_.c_str());
    logger::debug("deleteOutputContext: bytes(%d), packets(%d), file(%s)", int(bytes_), int(packets_),
                  name_.c_str());
    if (!marker_.empty()) {
        // Needs the folder descriptor kept by createMarker(), so it must run before that is closed
        // below.
        unlinkat(marker_dir_fd_, marker_.c_str(), 0);
        marker_.clear();
    }
    // Unlocked only once it is gone.
    if (marker_fd_ >= 0) {
        ::close(marker_fd_);
        marker_fd_ = -1;
    }
    if (marker_dir_fd_ >= 0) {
        ::close(marker_dir_fd_);
        marker_dir_fd_ = -1;
    }
    return flushed;
}

// Throws if the folder cannot be made or opened, but the recording goes on without a marker if
// only the marker file fails. A name of "VGA.1700.cam.mp4" gets ".rec/VGA.1700.cam.mp4.tmp".
void RecordingFile::createMarker()
{
    const std::string folder = dir_ + "/.rec";
    struct stat st;
    // An output folder we may not enter (made unreadable while recording):
    // the file cannot be created in it, whatever the state of its markers.
    if (stat(folder.c_str(), &st) != 0 && errno == EACCES) {
        logger::error("couldn't create %s: %s", path_.c_str(), strerror(EACCES));
        throw "couldn't create output file - permission denied";
    }
    // Kept open with the marker: it goes even if the output folder can no
    // longer be entered by the time the file is closed.
    marker_dir_fd_ = openOwnDir(folder, "couldn't create output dir",
                                "couldn't create output dir - permission denied", nullptr);
    const std::string file = name_ + ".tmp";
    marker_ = file;
    // The marker stays locked while the file is open, which tells a recorder
    // starting later that it is not stale. Such a recorder may remove it
    // between our create and our lock: then it is made again.
    for (int attempt = 0; attempt < 5 && marker_fd_ < 0; ++attempt) {
        int fd = createFileAt(marker_dir_fd_, file.c_str(), 0666);
        if (fd < 0)
            break;
        struct stat held, named;
        // Waits if another process holds the lock. By the time it is granted, that process may
        // have unlinked the file, hence the comparison of device and inode with what the name now
        // leads to.
        const bool locked = flock(fd, LOCK_EX) == 0;
        if (!locked || (fstat(fd, &held) == 0 &&
                        fstatat(marker_dir_fd_, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        held.st_dev == named.st_dev && held.st_ino == named.st_ino)) {
            // Without locks here, no other recorder can take it for stale either.
            writeAll(fd, "\n", 1);
            marker_fd_ = fd;
        } else {
            ::close(fd);
        }
    }
}

// True if the path is gone or now leads to another file; lstat makes a link put there count as
// another. Other errors, such as a folder that cannot be entered, do not count as removal. An
// inode of 0 means open() recorded no regular file.
bool RecordingFile::removed() const
{
    if (!ctx_ || file_ino_ == 0)
        return false;
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return st.st_dev != file_dev_ || st.st_ino != file_ino_;
}

size_t removeStaleMarkers(const std::string& directory, const std::string& prefix, const std::string& extension)
{
    const std::string folder = directory + "/.rec";
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0)
        return 0;
    // On success the listing owns dirfd, which stays usable for openat until closedir() closes it.
    DIR* listing = fdopendir(dirfd);
    if (!listing) {
        ::close(dirfd);
        return 0;
    }
    // All names are read before any is unlinked, so the removals cannot disturb the listing.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing))
        names.push_back(entry->d_name);

    // Only markers of this recorder's own file names.
    const std::string head = "VGA.", tail = "." + prefix + "." + extension + ".tmp";
    size_t count = 0;
    for (const std::string& name : names) {
        // The length test demands at least one character between head and tail, and keeps the two
        // from overlapping in a short name.
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string seconds = name.substr(head.size(), name.size() - head.size() - tail.size());
        // With prefix "cam" and extension "mp4", "VGA.1700.cam.mp4.tmp" leaves "1700" and goes on.
        // "VGA.1700.x.cam.mp4.tmp" leaves "1700.x" and is skipped, as it belongs to prefix
        // "x.cam".
        if (seconds.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // O_NONBLOCK keeps the open from hanging on a named pipe, which S_ISREG then rules out.
        int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A lock we cannot take belongs to a running recorder. Once we hold
        // it, the name must still be this file before it goes.
        struct stat held, named;
        // The unlink happens while the lock is held. A createMarker() waiting for that lock then
        // finds its name gone and makes a new marker.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino && unlinkat(dirfd, name.c_str(), 0) == 0) {
            logger::info("removed stale recording marker %s/%s", folder.c_str(), name.c_str());
            ++count;
        }
        ::close(fd);
    }
    closedir(listing);
    return count;
}

// A folder that cannot be made or opened throws and so cancels open(), whereas a failure to write
// the data or change its owner is only logged.
void RecordingFile::writeCmsData()
{
    const std::string folder = dir_ + "/.meta." + name_;
    bool created = false;
    int dirfd = openOwnDir(folder, "couldn't create metadata dir", "couldn't create metadata dir - permission denied",
                           &created);
    // Only a folder made by this call changes owner; one that existed keeps its own.
    if (created && fchown(dirfd, kMetaOwner, kMetaGroup) != 0)
        logger::debug("%s: can't change owner", folder.c_str());
    int fd = createFileAt(dirfd, "CMS_DATA", 0644);
    if (fd < 0 || !writeAll(fd, cms_data_.data(), cms_data_.size()))
        logger::error("couldn't write %s/CMS_DATA", folder.c_str());
    if (fd >= 0) {
        if (fchown(fd, kMetaOwner, kMetaGroup) != 0)
            logger::debug("%s/CMS_DATA: can't change owner", folder.c_str());
        ::close(fd);
    }
    ::close(dirfd);
}
