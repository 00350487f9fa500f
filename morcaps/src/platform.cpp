/*
 * Answers which capture, display and encoding resolutions a platform allows, and checks given
 * values against those maxima. GenericCapabilities, Tavel2Capabilities and TavelMiniCapabilities
 * each read their own constant table, which is built on first use and only read afterwards. A get
 * or check first looks the id up and throws NotFound if it is absent. A check then converts the
 * value, reports an unreadable one as InvalidData, and throws NotSupported with the allowed
 * maximum when the value is too large.
 */
#include <morcaps/platform.h>

#include <boost/lexical_cast.hpp>

#include <array>
#include <map>

namespace morcaps {

namespace {

const char CAPTURE_TEMPLATE[] = "Unsupported input resolution: maximum capture resolution is %1%.";
const char DISPLAY_TEMPLATE[] = "Maximum display resolution is %1%.";
const char ENCODER_TEMPLATE[] = "Maximum encoding resolution is %1%.";

// One side over the limit is enough, and equality passes: against 4096x2160, 4096x2161 exceeds but
// 4096x2160 does not. There is no lower bound, so 0x0 and -1x-1 pass too.
bool exceeds(const Resolution &value, const Resolution &maximum)
{
    return value.width > maximum.width || value.height > maximum.height;
}

// The maximum is put into the template through its stream operator, so %1% becomes text such as
// 4096x2160. The same maximum travels in the exception for callers that want the value rather than
// the message.
[[noreturn]] void throwNotSupported(const std::string &id, const Resolution &maximum, const std::string &tmpl)
{
    throw Capabilities::NotSupported(id, maximum, (any_args_format(tmpl) % maximum).str());
}

// The name is looked up before the value is read, so an unknown name wins.
void checkMaximum(const std::string &name, const Resolution &maximum, const std::string &tmpl,
                  const CapabilityValue &value)
{
    Resolution r;
    // Only the conversion is guarded. A failed one becomes InvalidData carrying the capability id,
    // so callers need not know about Boost.
    try {
        r = readResolution(value);
    } catch (const boost::bad_lexical_cast &) {
        throw Capabilities::InvalidData(name, "Invalid data");
    }
    if (exceeds(r, maximum))
        throwNotSupported(name, maximum, tmpl);
}

} // namespace

Capability::Capability(const std::string &id)
    : id_(id)
{
}

Capability::~Capability() = default;

const std::string &Capability::id() const
{
    return id_;
}

MaximumSupportedResolution::MaximumSupportedResolution(const std::string &id, const Resolution &maximum,
                                                       const std::string &tmpl)
    : Capability(id), maximum_(maximum), template_(tmpl)
{
}

CapabilityValue MaximumSupportedResolution::allowedValue() const
{
    return maximum_;
}

// Lets bad_lexical_cast from an unreadable value pass through; GenericCapabilities::check turns it
// into InvalidData. A caller using the object directly has to handle the Boost exception itself.
void MaximumSupportedResolution::check(const CapabilityValue &value) const
{
    if (exceeds(readResolution(value), maximum_))
        throwNotSupported(id(), maximum_, template_);
}

PlatformCapabilities::~PlatformCapabilities() = default;

// Generic platforms: capability objects in a map sorted by id.
using CapabilityMap = std::map<std::string, std::unique_ptr<const MaximumSupportedResolution>>;

const CapabilityMap &genericCapabilities()
{
    // A function-local static is initialised once, on the first call, even when several threads
    // arrive together.
    static const CapabilityMap table = [] {
        CapabilityMap m;
        // make_pair turns each template array into a const char pointer. The arrays differ in
        // length, so without this the rows would have different types and could not share one
        // braced list.
        for (const auto &row : {std::make_pair(&Capabilities::CAPTURE_MAXIMUM_RESOLUTION, CAPTURE_TEMPLATE),
                                std::make_pair(&Capabilities::DISPLAY_MAXIMUM_RESOLUTION, DISPLAY_TEMPLATE),
                                std::make_pair(&Capabilities::ENCODER_MAXIMUM_RESOLUTION, ENCODER_TEMPLATE)})
            m.emplace(*row.first, std::make_unique<MaximumSupportedResolution>(*row.first, DCI_4K, row.second));
        // The map holds unique_ptr values and cannot be copied; returning the local by name moves
        // it or builds it in place.
        return m;
    }();
    return table;
}

CapabilityValue GenericCapabilities::get(const std::string &name) const
{
    const auto &table = genericCapabilities();
    auto it = table.find(name);
    if (it == table.end())
        throw Capabilities::NotFound(name);
    return it->second->allowedValue();
}

void GenericCapabilities::check(const std::string &name, const CapabilityValue &value) const
{
    const auto &table = genericCapabilities();
    auto it = table.find(name);
    if (it == table.end())
        throw Capabilities::NotFound(name);
    try {
        it->second->check(value);
    } catch (const boost::bad_lexical_cast &) {
        throw Capabilities::InvalidData(name, "Invalid data");
    }
}

std::vector<std::string> GenericCapabilities::names() const
{
    std::vector<std::string> ids;
    // Map order makes the result sorted by id, whatever the order of the rows in the table.
    for (const auto &entry : genericCapabilities())
        ids.push_back(entry.first);
    return ids;
}

// Tavel2: {template, maximum} by id, sorted.
struct MaxResolution {
    std::string tmpl;
    Resolution maximum;
};
using MaxResolutionMap = std::map<std::string, MaxResolution>;

const MaxResolutionMap &tavel2MaxResolutions()
{
    static const MaxResolutionMap table{
        {Capabilities::CAPTURE_MAXIMUM_RESOLUTION, {CAPTURE_TEMPLATE, DCI_4K}},
        {Capabilities::DISPLAY_MAXIMUM_RESOLUTION, {DISPLAY_TEMPLATE, DCI_4K}},
        {Capabilities::ENCODER_MAXIMUM_RESOLUTION, {ENCODER_TEMPLATE, DCI_4K}},
    };
    return table;
}

CapabilityValue Tavel2Capabilities::get(const std::string &name) const
{
    const auto &table = tavel2MaxResolutions();
    auto it = table.find(name);
    if (it == table.end())
        throw Capabilities::NotFound(name);
    return it->second.maximum;
}

void Tavel2Capabilities::check(const std::string &name, const CapabilityValue &value) const
{
    const auto &table = tavel2MaxResolutions();
    auto it = table.find(name);
    if (it == table.end())
        throw Capabilities::NotFound(name);
    checkMaximum(name, it->second.maximum, it->second.tmpl, value);
}

std::vector<std::string> Tavel2Capabilities::names() const
{
    std::vector<std::string> ids;
    for (const auto &entry : tavel2MaxResolutions())
        ids.push_back(entry.first);
    return ids;
}

// Tavel Mini: fixed rows searched from the first, so names() keeps this order.
struct ResolutionRow {
    std::string id;
    Resolution maximum;
    std::string tmpl;
};
using ResolutionRows = std::array<ResolutionRow, 3>;

const ResolutionRows &getTavelMiniResolutions()
{
    // Row order is visible to callers through names(), so moving a row changes its result. The
    // maxima differ by id: 2560x2048 passes for the encoder but is too large for capture and
    // display.
    static const ResolutionRows rows{{
        {Capabilities::CAPTURE_MAXIMUM_RESOLUTION, WUXGA, CAPTURE_TEMPLATE},
        {Capabilities::ENCODER_MAXIMUM_RESOLUTION, QSXGA, ENCODER_TEMPLATE},
        {Capabilities::DISPLAY_MAXIMUM_RESOLUTION, WUXGA, DISPLAY_TEMPLATE},
    }};
    return rows;
}

namespace {

// Returns a reference into the static array, so it stays valid after the call. The id must match
// exactly; when no row does, the loop ends and NotFound is thrown, so callers never receive an
// empty result.
const ResolutionRow &findTavelMiniRow(const std::string &name)
{
    for (const auto &row : getTavelMiniResolutions())
        if (row.id == name)
            return row;
    throw Capabilities::NotFound(name);
}

} // namespace

CapabilityValue TavelMiniCapabilities::get(const std::string &name) const
{
    return findTavelMiniRow(name).maximum;
}

void TavelMiniCapabilities::check(const std::string &name, const CapabilityValue &value) const
{
    const ResolutionRow &row = findTavelMiniRow(name);
    checkMaximum(name, row.maximum, row.tmpl, value);
}

std::vector<std::string> TavelMiniCapabilities::names() const
{
    std::vector<std::string> ids;
    for (const auto &row : getTavelMiniResolutions())
        ids.push_back(row.id);
    return ids;
}

} // namespace morcaps
