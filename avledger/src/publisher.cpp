// Publishers of a channel and their run states.
#include <sysinfo/publisher.h>
#include <sysinfo/channel.h>

#include "model_util.h"

#include <sysinfo.h>

#include <boost/lexical_cast.hpp>

#include <locale>
#include <stdexcept>
#include <utility>

namespace sysinfo {

namespace {

// convertToPiblisherState's table, in the order it is searched.
const struct {
    const char* word;
    int state;
} StateNames[] = {{"", 4}, {"up", 3}, {"disabled", 1}, {"error", 5}, {"starting", 2}};

int convertToPiblisherState(const std::string& word)
{
    for (const auto& entry : StateNames) {
        if (detail::equalsIgnoringCase(word, entry.word))
            return entry.state;
    }
    // Reached for a word outside the table. An empty word doesn't get here, since the first entry
    // maps it to 4.
    return 0;
}

// Text made up only of white space gives "": first runs up to last, and the second loop has
// nothing left to do.
std::string trim(const std::string& text)
{
    std::locale loc;
    std::string::size_type first = 0, last = text.size();
    while (first < last && std::isspace(text[first], loc))
        ++first;
    while (last > first && std::isspace(text[last - 1], loc))
        --last;
    return text.substr(first, last - first);
}

// The whole text must be an int: "", "12 " and "12x" all fail, and out then keeps its old value.
bool toInt(const std::string& text, int& out)
{
    try {
        out = boost::lexical_cast<int>(text);
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

// Maps the configured type to a coarser kind, for example 7 to 1. The result -1 marks a type that
// create() turns away.
int kindOf(int type)
{
    switch (type) {
    case 1:
    case 2:
        return 0;
    case 6:
    case 7:
    case 8:
        return 1;
    case 9:
        return 2;
    default:
        return -1;
    }
}

} // namespace

Publisher::Publisher(std::string id, std::string name, int kind, std::weak_ptr<Channel> channel)
    : id(std::move(id)), name(std::move(name)), kind(kind), channel(std::move(channel))
{
}

Publisher::~Publisher() = default;

// Returns null when TYPE is missing, is not an integer or has no kind, so callers must check the
// result. The section's name becomes the publisher's id.
std::shared_ptr<Publisher> Publisher::create(const cfg::Node& node,
                                             std::shared_ptr<Channel> channel)
{
    const std::string& id = node.name;
    int type = 0;
    if (!toInt(detail::valueOf(node, "TYPE"), type))
        return {};

    std::string name = detail::valueOf(node, "DISPLAYNAME");
    if (name.empty()) {
        // Names count from one: id "0" becomes "Stream 1". std::stoi reads leading digits and
        // ignores what follows, so "2x" gives "Stream 3". Its two exceptions, for no number and
        // for one out of range, both derive from std::logic_error.
        try {
            // In 64 bits: the id INT_MAX gives "Stream 2147483648".
            name = "Stream " + std::to_string(static_cast<long long>(std::stoi(id)) + 1);
        } catch (const std::logic_error&) {
            // No number, or one outside int.
            name = "Stream " + id;
        }
    }

    int kind = kindOf(type);
    if (kind < 0)
        return {};
    std::shared_ptr<Publisher> publisher(new Publisher(id, name, kind, channel));
    publisher->init(node);
    return publisher;
}

void Publisher::init(const cfg::Node&)
{
    // create() passes a name that is never empty, so the fallback below serves only objects
    // constructed without one. Id "4" gives "Publisher5", and an id that isn't a number gives
    // "Publisher0".
    if (!name.empty())
        return;
    int number = 0;
    name = "Publisher"
        + std::to_string(toInt(id, number) ? static_cast<long long>(number) + 1 : 0LL);
}

// Also refreshes stateMessage, which is cleared first so that no early return leaves an older
// message behind. The value "Error: no route" gives state 5 with the message "no route".
int Publisher::getState() const
{
    stateMessage.clear();
    auto ch = channel.lock();
    if (!ch)
        return 0;
    std::string value
        = sysinfo::get_string("channels/" + ch->id + "/publish/" + id + "/state", "disabled");
    auto colon = value.find(':');
    // Without a colon, substr(0, npos) takes the whole value. The word isn't trimmed, so "up : x"
    // matches no entry and gives 0, while ": x" has an empty word and gives 4.
    std::string word = value.substr(0, colon);
    if (colon != std::string::npos)
        stateMessage = trim(value.substr(colon + 1));
    return convertToPiblisherState(word);
}

int Publisher::getState(std::chrono::seconds& timeInState) const
{
    int state = getState();
    timeInState = std::chrono::seconds(0);
    // No time is looked up for an unknown or an empty state; it stays at zero.
    if (state == 0 || state == 4)
        return state;
    // Locked again because the channel may have gone since getState() released it; the state
    // already read is still returned.
    auto ch = channel.lock();
    if (!ch)
        return state;
    timeInState = detail::timeSince(
        sysinfo::get_string("channels/" + ch->id + "/publish/" + id + "/statetime", "0"));
    return state;
}

// Returns an empty string when the channel no longer exists.
std::string Publisher::restApiUri(std::string suffix) const
{
    auto ch = channel.lock();
    if (!ch)
        return {};
    return ch->restApiUri("publishers/" + id + "/" + suffix);
}

} // namespace sysinfo
