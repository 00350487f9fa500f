// The per-platform capability tables behind morcaps::Capabilities.
#pragma once

#include <morcaps/capabilities.h>

#include <boost/format.hpp>

#include <string>
#include <vector>

namespace morcaps {

// A boost::format that ignores surplus arguments but still reports bad templates
// and missing arguments.
boost::format any_args_format(const std::string &tmpl);

// The value as a resolution; throws boost::bad_lexical_cast when it is none.
Resolution readResolution(const CapabilityValue &value);

class Capability {
public:
    explicit Capability(const std::string &id);
    virtual ~Capability();
    const std::string &id() const;
    virtual CapabilityValue allowedValue() const = 0;
    virtual void check(const CapabilityValue &value) const = 0;

private:
    std::string id_;
};

class MaximumSupportedResolution : public Capability {
public:
    MaximumSupportedResolution(const std::string &id, const Resolution &maximum, const std::string &tmpl);
    CapabilityValue allowedValue() const override;
    // Throws NotSupported when too large, boost::bad_lexical_cast when no resolution.
    void check(const CapabilityValue &value) const override;

private:
    Resolution maximum_;
    std::string template_;
};

class PlatformCapabilities {
public:
    virtual ~PlatformCapabilities();
    virtual CapabilityValue get(const std::string &name) const = 0;
    virtual void check(const std::string &name, const CapabilityValue &value) const = 0;
    virtual std::vector<std::string> names() const = 0;
};

// Product ids 14, 25, 26, 30.
class GenericCapabilities : public PlatformCapabilities {
public:
    CapabilityValue get(const std::string &name) const override;
    void check(const std::string &name, const CapabilityValue &value) const override;
    std::vector<std::string> names() const override;
};

// Product id 37.
class Tavel2Capabilities : public PlatformCapabilities {
public:
    CapabilityValue get(const std::string &name) const override;
    void check(const std::string &name, const CapabilityValue &value) const override;
    std::vector<std::string> names() const override;
};

// Product id 44.
class TavelMiniCapabilities : public PlatformCapabilities {
public:
    CapabilityValue get(const std::string &name) const override;
    void check(const std::string &name, const CapabilityValue &value) const override;
    std::vector<std::string> names() const override;
};

} // namespace morcaps
