// The recording engine: moves the packets of its inputs into rotating
// recording files and reports how many inputs are live.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "inputstream.h"
#include "recordingfile.h"
#include "simplemutex.h"

// Per output stream, the most bytes written from one key frame to the next;
// the size limit keeps that much room.
class PacketsStat : public IPacketsWriteStrategy {
public:
    void onPacket(const Packet& packet) override;
    void reset();
    int64_t total() const { return total_; }

private:
    std::map<unsigned, int64_t> current_;
    std::map<unsigned, int64_t> maxima_;
    int64_t total_ = 0;
};

class StreamRecorder {
public:
    StreamRecorder();
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    void addInput(const std::string& url);
    // For tests and callers that bring their own input kind.
    void addInput(std::shared_ptr<IInputStream> input);

    void setId(const std::string& id) { id_ = id; }
    void setPostFlightScript(const std::string& script) { script_ = script; }
    void setMaxOutputSize(uint64_t bytes) { max_size_ = bytes; }
    void setMaxOutputTime(int32_t seconds) { max_time_ = seconds; }
    void setStopTime(int64_t seconds) { stop_time_ = seconds; }
    void setContinuousTimestamps(bool on) { continuous_ = on; }
    void setWait(int32_t seconds);
    void setOutputDir(const std::string& dir);
    void setFilePrefix(const std::string& prefix);
    void setFormat(const std::string& format, const std::string& extension);
    void setMetadata(std::shared_ptr<MetadataMap> metadata) { metadata_ = std::move(metadata); }
    void setCmsData(const std::string& path);
    const std::string& cmsData() const { return cms_data_; }

    void start();
    void stop();
    void reset();
    bool isRunning() const { return stopped_.load() == 0; }
    bool stopTimeReached() const;
    // An error (output not writable, disk full, ...) ended the recording.
    bool failed() const { return failed_.load(); }

private:
    static void* threadMain(void* self);
    void run();
    // True when it took a packet from an input: the next step is due at once.
    bool step();
    // At a stop: stops the inputs and writes every packet they still have.
    void writeWhatIsLeft();
    int countAliveInputs();
    bool scanInputs();
    void publishStreamCount();
    std::string streamCountKey() const;
    std::string nextFileName();
    void checkOutputDir();

    std::vector<std::shared_ptr<IInputStream>> alive_;
    std::vector<std::shared_ptr<IInputStream>> dead_;
    std::vector<std::shared_ptr<IInputStream>> all_;
    std::vector<char> judged_; // per input of all_: alive at the last scan
    std::unique_ptr<RecordingFile> file_;
    std::string output_dir_;
    std::string id_;
    std::string format_;
    std::string extension_ = "avi";
    std::string script_;
    std::string prefix_ = "VGA";
    uint64_t max_size_ = 0;
    int32_t max_time_ = 0;
    int64_t stop_time_ = 0;
    bool continuous_ = false;
    int32_t wait_ = 0;
    bool wait_enabled_ = false;
    std::atomic<bool> rotate_{false};
    std::atomic<bool> stop_{false};
    SimpleMutex list_lock_;
    pthread_t thread_{};
    bool thread_started_ = false;
    std::atomic<uint32_t> stopped_{1};
    std::atomic<bool> failed_{false};
    bool draining_ = false; // recording thread only: writeWhatIsLeft() runs
    bool output_dir_seen_ = false; // it existed once, so it is re-created when removed
    time_t last_removal_check_ = 0;
    std::unique_ptr<PacketsStat> stats_;
    std::shared_ptr<Wakeup> wakeup_;
    std::shared_ptr<MetadataMap> metadata_;
    std::string cms_data_;
    uint64_t last_start_ = 0; // start second of the last file named
};
