// Recorders of channels and multi-channel recorders, with their run states
// on the status board.
#pragma once

#include <cfg/node.h>
#include <sysinfo/mmcollection.h>

#include <boost/noncopyable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace sysinfo {

class Channel;

class Recorder : private boost::noncopyable {
public:
    Recorder(std::string id, int type);
    virtual ~Recorder();

    // Name, file prefix and, when the storage is ready, the folder.
    void init(const cfg::Node& root);

    // Read from the board on every call: 1 disabled (or no folder), 2 empty,
    // 3 starting, 4 up, 5 an error state, 0 anything else. A recorder without
    // a folder looks at the storage keys again first and keeps the folder it
    // finds.
    int getState() const;
    int getState(std::chrono::seconds& timeInState) const;
    std::string restApiUri(std::string suffix) const;

    std::string id;
    int type;
    std::string name;
    std::string prefix;
    // Filled in by getState when the storage became ready after init; read it
    // on the thread that calls getState.
    mutable std::string folder;

private:
    bool haveFolder() const;

    mutable std::mutex folderLock_;
};

class ChannelRecorder : public Recorder {
public:
    explicit ChannelRecorder(std::shared_ptr<Channel> channel);
    ChannelRecorder(std::shared_ptr<Channel> channel, const cfg::Node& root);

    // Falls back to the channel's name; none once the channel is gone.
    void init(const cfg::Node& root);

    std::weak_ptr<Channel> channel;
};

class MultiChannelRecorder : public Recorder {
public:
    explicit MultiChannelRecorder(std::string id);

    // Falls back to "Recorder " + the id without its first character.
    void init(const cfg::Node& root, MMCollection<Channel>& channels);
};

} // namespace sysinfo
