/*
 * Picks one capability table by product id when the object is built and passes later queries on to
 * it. An unknown id leaves the table pointer null, a valid state that each query handles itself:
 * get and check throw NotFound, tryCheck returns false and names returns an empty list. The
 * exception classes carry the capability name and message to the caller.
 */
#include <morcaps/platform.h>

namespace morcaps {

const std::string Capabilities::CAPTURE_MAXIMUM_RESOLUTION = "capture.maximum-resolution";
const std::string Capabilities::DISPLAY_MAXIMUM_RESOLUTION = "display.maximum-resolution";
const std::string Capabilities::ENCODER_MAXIMUM_RESOLUTION = "encoder.maximum-resolution";

Capabilities::Exception::Exception(const std::string &name, const std::string &message)
    : name(name), message(message)
{
}

Capabilities::Exception::~Exception() = default;

const char *Capabilities::Exception::what() const noexcept
{
    // The pointer is valid only while the exception object lives.
    return message.c_str();
}

Capabilities::NotFound::NotFound(const std::string &name, const std::string &message)
    : Exception(name, message)
{
}

Capabilities::InvalidData::InvalidData(const std::string &name, const std::string &message)
    : Exception(name, message)
{
}

Capabilities::NotSupported::NotSupported(const std::string &name, const CapabilityValue &allowedValue,
                                         const std::string &message)
    : Exception(name, message), allowedValue(allowedValue)
{
}

// The temporary DeviceInfo lasts until the delegated constructor returns, which is enough because
// only its product id is read.
Capabilities::Capabilities()
    : Capabilities(DeviceInfo(""))
{
}

Capabilities::Capabilities(const IDeviceInfo &info)
{
    switch (info.productId()) {
    case 14:
    case 25:
    case 26:
    case 30:
        table_ = std::make_unique<GenericCapabilities>();
        break;
    case 37:
        table_ = std::make_unique<Tavel2Capabilities>();
        break;
    case 44:
        table_ = std::make_unique<TavelMiniCapabilities>();
        break;
    default:
        break;      // unknown platform: nothing is supported
    }
}

// Defined here, where PlatformCapabilities is complete; the header only declares it, and
// unique_ptr needs the full type to delete it.
Capabilities::~Capabilities() = default;

CapabilityValue Capabilities::get(const std::string &name) const
{
    if (!table_)
        throw NotFound(name);
    return table_->get(name);
}

void Capabilities::check(const std::string &name, const CapabilityValue &value) const
{
    if (!table_)
        throw NotFound(name);
    table_->check(name, value);
}

bool Capabilities::tryCheck(const std::string &name, const CapabilityValue &value) const
{
    if (!table_)
        return false;
    try {
        table_->check(name, value);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::vector<std::string> Capabilities::names() const
{
    if (!table_)
        return {};
    return table_->names();
}

} // namespace morcaps
