// Stream destinations of a channel and their run states on the status board.
#pragma once

#include <cfg/node.h>

#include <boost/noncopyable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace sysinfo {

class Channel;

class Publisher : private boost::noncopyable {
public:
    // From one child of a channel's "publish" node; empty when its TYPE is
    // not a known kind.
    static std::shared_ptr<Publisher> create(const cfg::Node& node,
                                             std::shared_ptr<Channel> channel);
    virtual ~Publisher();

    void init(const cfg::Node& node);

    // Read from the board on every call: 1 disabled (or missing), 2 starting,
    // 3 up, 4 empty, 5 error, 0 anything else or no channel any more. Rewrites
    // stateMessage, so calls on one publisher must not overlap.
    int getState() const;
    int getState(std::chrono::seconds& timeInState) const;
    std::string restApiUri(std::string suffix) const;

    std::string id;
    std::string name;
    int kind = 0;
    std::weak_ptr<Channel> channel;
    mutable std::string stateMessage;

private:
    Publisher(std::string id, std::string name, int kind, std::weak_ptr<Channel> channel);
};

} // namespace sysinfo
