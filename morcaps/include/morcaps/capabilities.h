// Platform capability model: the largest capture, display and encoder
// resolution of the product this runs on, by capability id.
#pragma once

#include <boost/variant.hpp>

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace morcaps {

struct Resolution {
    int32_t width = 0;
    int32_t height = 0;
};

inline constexpr Resolution DCI_4K{4096, 2160};
inline constexpr Resolution QSXGA{2560, 2048};
inline constexpr Resolution WUXGA{1920, 1200};

// "1920x1080"
std::ostream &operator<<(std::ostream &os, const Resolution &r);
// Throws std::ios_base::failure when the delimiter is not 'x' or cannot be read.
std::istream &operator>>(std::istream &is, Resolution &r);

// Beware: a string literal converts to the bool alternative; pass std::string.
using CapabilityValue = boost::variant<bool, int, std::string, Resolution>;

class IDeviceInfo {
public:
    virtual int productId() const = 0;
    virtual ~IDeviceInfo() = default;
};

// Product id from the "DEVICEID=" line of <root>/etc/VERSIONS, -1 without a file.
class DeviceInfo : public IDeviceInfo {
public:
    explicit DeviceInfo(const std::string &root);
    int productId() const override;

private:
    std::string root_;
    int productId_ = -1;
};

class PlatformCapabilities;

class Capabilities {
public:
    static const std::string CAPTURE_MAXIMUM_RESOLUTION;
    static const std::string DISPLAY_MAXIMUM_RESOLUTION;
    static const std::string ENCODER_MAXIMUM_RESOLUTION;

    class Exception : public std::exception {
    public:
        Exception(const std::string &name, const std::string &message);
        ~Exception() override;
        const char *what() const noexcept override;

        std::string name;     // the capability the caller asked for
        std::string message;
    };

    class NotFound : public Exception {
    public:
        explicit NotFound(const std::string &name, const std::string &message = "Capability not found");
    };

    class InvalidData : public Exception {
    public:
        InvalidData(const std::string &name, const std::string &message);
    };

    class NotSupported : public Exception {
    public:
        NotSupported(const std::string &name, const CapabilityValue &allowedValue, const std::string &message);

        CapabilityValue allowedValue;   // the maximum that was exceeded
    };

    // Reads /etc/VERSIONS; its parse errors pass to the caller.
    Capabilities();
    explicit Capabilities(const IDeviceInfo &info);
    ~Capabilities();
    Capabilities(const Capabilities &) = delete;
    Capabilities &operator=(const Capabilities &) = delete;

    CapabilityValue get(const std::string &name) const;
    void check(const std::string &name, const CapabilityValue &value) const;
    bool tryCheck(const std::string &name, const CapabilityValue &value) const;
    std::vector<std::string> names() const;

private:
    std::unique_ptr<const PlatformCapabilities> table_;
};

} // namespace morcaps
