// Recorders and their run states.
#include <sysinfo/recorder.h>
#include <sysinfo/channel.h>

#include "model_util.h"

#include <sysinfo.h>

#include <utility>

namespace sysinfo {

namespace {

// sysinfoStateToRecorderState's table, in the order it is searched. The
// whole value counts: nothing is trimmed or cut at a ':'.
const struct {
    const char* word;
    int state;
} StateNames[] = {
    {"disabled", 1},     {"", 2}, {"starting", 3}, {"up", 4}, {"error ", 5}, {"error_nospace", 5},
    {"error_access", 5},
};

int sysinfoStateToRecorderState(const std::string& value)
{
    for (const auto& entry : StateNames) {
        if (detail::equalsIgnoringCase(value, entry.word))
            return entry.state;
    }
    // Any value not in the table, which includes a plain "error" without the trailing space.
    return 0;
}

// The recording folder of a recorder id, or "" while the storage is not ready.
std::string storageFolder(const std::string& id)
{
    if (sysinfo::get_string("storage/status", "") != "ready")
        return {};
    std::string path = sysinfo::get_string("storage/path", "");
    if (path.empty())
        return {};
    // With storage path "/data" and id "1" this is "/data/videos/video1". The folder is only named
    // here; nothing checks that it exists.
    return path + "/videos/video" + id;
}

} // namespace

Recorder::Recorder(std::string id, int type) : id(std::move(id)), type(type) { }

Recorder::~Recorder() = default;

// Takes the name and prefix from the sections carrying this id, such as "grid1" and "tapenode1"
// for id "1". A missing section leaves them empty.
void Recorder::init(const cfg::Node& root)
{
    name = detail::valueOf(detail::child(root, "grid" + id), "CHANNELNAME");
    prefix = detail::valueOf(detail::child(root, "tapenode" + id), "USER_PREFIX");
    // Looked up before the lock is taken, so other threads aren't held up by the status reads. A
    // folder found earlier is kept when the storage isn't ready now.
    std::string found = storageFolder(id);
    std::lock_guard<std::mutex> lock(folderLock_);
    if (!found.empty())
        folder = std::move(found);
}

// Retries the lookup as long as no folder is known, so a recorder set up before the storage was
// ready picks it up later. Once found, the folder is not looked up again here, even if the storage
// status changes.
bool Recorder::haveFolder() const
{
    std::lock_guard<std::mutex> lock(folderLock_);
    if (folder.empty())
        folder = storageFolder(id);
    return !folder.empty();
}

// Without a folder the recorder reports 1, the same as "disabled", whatever its stored state says.
int Recorder::getState() const
{
    if (!haveFolder())
        return 1;
    return sysinfoStateToRecorderState(
        sysinfo::get_string("channels/" + id + "/recorder/state", "disabled"));
}

int Recorder::getState(std::chrono::seconds& timeInState) const
{
    timeInState = std::chrono::seconds(0);
    int state = getState();
    if (state == 0 || state == 1)
        return state;
    // State 4 is timed from the start of the recording; states 2, 3 and 5 from the last state
    // change.
    const char* key = state == 4 ? "/recorder/starttime" : "/recorder/statetime";
    timeInState = detail::timeSince(sysinfo::get_string("channels/" + id + key, "0"));
    return state;
}

// Unlike the layout and publisher versions this needs no channel: id "1" with suffix "status"
// gives "/recorders/1/status".
std::string Recorder::restApiUri(std::string suffix) const
{
    return "/recorders/" + id + "/" + suffix;
}

// The channel must not be null, as its id is read for the base class. It is then held weakly.
ChannelRecorder::ChannelRecorder(std::shared_ptr<Channel> ch) : Recorder(ch->id, 0), channel(ch) { }

ChannelRecorder::ChannelRecorder(std::shared_ptr<Channel> ch, const cfg::Node& root)
    : ChannelRecorder(std::move(ch))
{
    // Runs once the delegated constructor has finished, so channel is already set when init()
    // falls back to its name.
    init(root);
}

void ChannelRecorder::init(const cfg::Node& root)
{
    Recorder::init(root);
    if (!name.empty())
        return;
    // If the channel is gone as well, the name stays empty.
    if (auto ch = channel.lock())
        name = ch->name;
}

MultiChannelRecorder::MultiChannelRecorder(std::string id) : Recorder(std::move(id), 1) { }

void MultiChannelRecorder::init(const cfg::Node& root, MMCollection<Channel>&)
{
    Recorder::init(root);
    // Drops the first character of the id: "m3" gives "Recorder 3". The id must not be empty here,
    // since substr(1) would throw std::out_of_range.
    if (name.empty())
        name = "Recorder " + id.substr(1);
}

} // namespace sysinfo
