// Channel layouts: the sources a layout's SETTINGS JSON names.
#include <sysinfo/layout.h>
#include <sysinfo/channel.h>

#include "model_util.h"

#include <jsontree/object.h>
#include <jsontree/object_stream.h>

#include <boost/lexical_cast.hpp>

#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sysinfo {

namespace {

// Scalars as text: integers in decimal, a bool as 1 or 0, doubles with the
// stream defaults (six significant digits), not lexical_cast's full precision.
struct ScalarText : boost::static_visitor<std::string> {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(double d) const
    {
        std::ostringstream os;
        os << d;
        return os.str();
    }
    // Overload resolution prefers the exact string and double overloads above, so this template
    // serves the remaining scalar types the variant can hold.
    template <typename T> std::string operator()(const T& v) const
    {
        return boost::lexical_cast<std::string>(v);
    }
};

// Walks a dotted path one member at a time: "settings.source" first steps into "settings", then
// returns its "source". The result is a reference into the tree that was passed in, so it must not
// be used after that tree is gone. A member whose own name holds a dot can't be reached this way.
const jsontree::object& queryObject(const jsontree::object& object, const std::string& path)
{
    const jsontree::object* at = &object;
    std::string rest = path;
    for (;;) {
        auto dot = rest.find('.');
        if (dot == std::string::npos)
            return (*at)[rest];
        at = &(*at)[rest.substr(0, dot)];
        rest.erase(0, dot + 1);
    }
}

// Falls back to def for arrays and objects, not for an empty scalar: a member holding "" yields ""
// even when def is something else.
std::string scalarText(const jsontree::object& object, const std::string& def)
{
    if (object.valueType() != jsontree::object::Value)
        return def;
    return boost::apply_visitor(ScalarText(), object.value);
}

std::string queryStringValue(const jsontree::object& object, const std::string& path,
                             const std::string& def)
{
    return scalarText(queryObject(object, path), def);
}

// Returns copies of the matching elements in array order. Anything but an array gives an empty
// selection instead of an error, so callers can loop over the result without checking the shape
// first.
std::vector<jsontree::object> selectByAttribute(const jsontree::object& array,
                                                const std::string& member, const std::string& text)
{
    std::vector<jsontree::object> selected;
    if (array.valueType() != jsontree::object::Array)
        return selected;
    for (const auto& element : array.elements) {
        // The comparison is on text, so a numeric 1 and the string "1" are equal here. A member
        // that is an array or object reads as "".
        if (scalarText(element[member], "") == text)
            selected.push_back(element);
    }
    return selected;
}

std::vector<jsontree::object> selectByType(const jsontree::object& array, const std::string& text)
{
    return selectByAttribute(array, "type", text);
}

// Skips null items, so the result of a failed lookup can be passed straight in. The id decides
// what counts as a duplicate, and the first occurrence keeps its place in the list.
template <typename T> void appendOnce(MMCollection<T>& list, const std::shared_ptr<T>& item)
{
    if (item && !list.exists(item->id))
        list.push_back(item);
}

} // namespace

// The layout holds its channel weakly and so doesn't keep it alive; methods that need it must lock
// it first.
Layout::Layout(std::string id, std::weak_ptr<Channel> channel)
    : id(std::move(id)), channel(std::move(channel))
{
}

// Only stores the raw text. Nothing is resolved until parse() runs, which therefore has to come
// after init().
void Layout::init(const cfg::Node& node)
{
    name = detail::valueOf(node, "NAME");
    settings = detail::valueOf(node, "SETTINGS");
}

// Resolves the source names in the settings against the caller's collections, which must already
// be filled: a name they don't hold is dropped. The layout ends up sharing the found objects with
// those collections.
void Layout::parse(MMCollection<AudioSource>& audio, MMCollection<VideoSource>& video,
                   MMCollection<AVSourceGroup>& groups)
{
    // Cleared before the check for empty settings, so a layout whose settings have become empty
    // also loses the sources of an earlier parse.
    audioSources.clear();
    videoSources.clear();
    if (settings.empty())
        return;
    try {
        std::istringstream in(settings);
        jsontree::object_stream reader;
        std::unique_ptr<jsontree::object> root = reader.read_object(in);
        if (!root)
            return;

        jsontree::object videoList = (*root)["video"];
        if (!videoList.empty()) {
            for (const auto& entry : selectByType(videoList, "source")) {
                // A numeric source works too, since scalarText turns 3 into "3" before the lookup
                // by id.
                std::string source = queryStringValue(entry, "settings.source", "");
                if (source.empty())
                    continue;
                // "Auto" is a case-sensitive prefix naming a group: "Auto3" looks up group "3",
                // while "auto3" is taken as the id of a video source. Names shorter than four
                // characters simply compare unequal, so substr(4) runs only when the text is long
                // enough.
                if (source.compare(0, 4, "Auto") == 0)
                    appendOnce(sourceGroups, groups.find(source.substr(4)));
                else
                    appendOnce(videoSources, video.find(source));
            }
        }

        // Audio entries have no group form; a name starting with "Auto" is looked up as an
        // ordinary audio id.
        jsontree::object audioList = (*root)["audio"];
        if (!audioList.empty()) {
            for (const auto& entry : selectByType(audioList, "source")) {
                std::string source = queryStringValue(entry, "settings.source", "");
                if (!source.empty())
                    appendOnce(audioSources, audio.find(source));
            }
        }
    } catch (const std::exception&) {
        // Settings of the wrong shape name no sources; groups found so far stay.
        audioSources.clear();
        videoSources.clear();
    }
}

// Gives an empty string once the channel is gone. Otherwise the channel completes the relative
// part: id "2" with suffix "start" hands it "layouts/2/start".
std::string Layout::restApiUri(std::string suffix) const
{
    auto ch = channel.lock();
    if (!ch)
        return {};
    return ch->restApiUri("layouts/" + id + "/" + suffix);
}

} // namespace sysinfo
