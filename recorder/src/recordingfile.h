// One output file of the recorder and the recordings layout around it:
//   <dir>/VGA.<start>.<prefix>.<ext>     the recording
//   <dir>/.rec/<name>.tmp                present while the file is written
//   <dir>/.meta.<name>/CMS_DATA          CMS metadata, when given
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "inputstream.h"

// Observer of every packet a file writes.
class IPacketsWriteStrategy {
public:
    virtual ~IPacketsWriteStrategy() = default;
    virtual void onPacket(const Packet& packet) = 0;
};

using MetadataMap = std::map<std::string, std::string>;

// Removes the markers in <directory>/.rec of recordings "VGA.<seconds>.<prefix>.<extension>"
// that no running recorder holds (one killed before it could remove them).
// Returns how many were removed.
size_t removeStaleMarkers(const std::string& directory, const std::string& prefix, const std::string& extension);

class RecordingFile {
public:
    RecordingFile(const std::string& directory, const std::string& name, const std::string& format,
                  std::shared_ptr<MetadataMap> metadata, const std::string& cmsData,
                  const std::vector<std::shared_ptr<IInputStream>>& inputs, int64_t groupTimestamp);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    void setPostFlightScript(const std::string& script) { script_ = script; }
    int64_t size() const;
    int64_t durationSeconds() const { return duration_ / 1000000; }
    int64_t groupTimestamp() const { return group_ts_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    // The file being written no longer has its name (removed, or its folder).
    bool removed() const;

    // Inputs whose queue head is a video key frame leave this file; returns
    // how many remain.
    size_t dropInputsAtKeyFrame();
    // Writes at most one packet of each input; true when it took one from an
    // input, written or dropped (no stream link, awaiting a key frame, before
    // the file's start, a time that cannot be represented).
    // With holdKeyFrames (a switch is pending), a video key frame stays
    // queued for the next file, also one that arrived after the last check.
    bool write(IPacketsWriteStrategy* observer, bool holdKeyFrames = false);
    // False when the end of the file could not be written (trailer, last
    // buffered bytes): the recording is then incomplete.
    bool close();

private:
    struct StreamLink {
        AVStream* input;
        AVStream* output;
        int64_t audio_offset;
        // Of the last packet taken for the file: as read (us) and in the
        // output's time base.
        int64_t last_dts_us;
        int64_t last_dts;
    };
    struct InputEntry {
        std::shared_ptr<IInputStream> input;
        std::shared_ptr<InputLayout> layout; // keeps the linked input streams valid
        std::vector<StreamLink> links;
    };

    bool prepare();
    // Ends the recording at a packet whose time jumps forward.
    [[noreturn]] void failOnLeap(const std::string& why);
    void open();
    void setContainerMetadata();
    void setMuxerOptions(const std::string& muxer, const std::string& suffix, AVDictionary** options);
    enum class Rebased { Done, Unrepresentable, BeforeStart, Backwards };
    // Packet times onto the file's origin and the output stream's time base;
    // the packet is changed only when Done. Backwards: older than the last
    // packet of its stream, which no muxer takes (a restarted source).
    Rebased rebase(Packet& packet, StreamLink& link);
    // Throws when the muxer fails.
    void writePacket(Packet& packet, IPacketsWriteStrategy* observer);
    bool deleteOutputContext();
    void createMarker();
    void writeCmsData();

    AVFormatContext* ctx_ = nullptr;
    std::vector<InputEntry> inputs_;
    int64_t packets_ = 0;
    int64_t bytes_ = 0;
    std::string dir_;
    std::string name_;
    std::string format_;
    std::string path_;
    std::string script_;
    std::string marker_;     // its name in .rec, empty when there is none
    int marker_dir_fd_ = -1; // .rec, open while the marker exists
    int marker_fd_ = -1;     // holds the marker's lock while the file is open
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
    int64_t file_start_ts_ = AV_NOPTS_VALUE;
    int64_t group_ts_;
    bool continued_; // carries on the times of an earlier file
    int64_t duration_ = 0;
    int64_t dropped_ = 0;
    bool first_write_ = true;
    std::vector<bool> waiting_key_; // per output stream
    std::shared_ptr<MetadataMap> metadata_;
    const std::string& cms_data_;
};
