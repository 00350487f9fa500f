#pragma once

#include <iosfwd>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <mmffmpeg/detail/ffhandle.h>
#include <mmffmpeg/geometry.h>
#include <mmffmpeg/picture.h>

namespace mmffmpeg {

// Converts pictures with libswscale, keeping its cached context.
class Scaler {
public:
    // The libswscale algorithm flags.
    enum ScalingAlgorithm {
        FastBilinear = 1,
        Bilinear = 2,
        Bicubic = 4,
        X = 8,
        Point = 16,
        Area = 32,
        Bicublin = 64,
        Gauss = 128,
        Sinc = 256,
        Lanczos = 512,
        Spline = 1024,
    };

    Scaler();
    ~Scaler();
    Scaler(const Scaler&) = delete;
    Scaler& operator=(const Scaler&) = delete;

    void setAlgorithm(ScalingAlgorithm algorithm);
    // Names as libswscale spells them ("bilinear", "lanczos", ...); any other
    // text throws std::runtime_error.
    void setAlgorithm(const std::string& name);
    ScalingAlgorithm algorithm() const { return algorithm_; }

    // A copy sharing the source's pixels when nothing changes; an empty
    // picture for a zero size or a conversion libswscale cannot do.
    Picture scale(const Picture& source, rect_size_t size, AVPixelFormat format, AVColorRange range);
    Picture scale(const Picture& source, rect_size_t size);
    Picture convertToColorspace(const Picture& source, AVPixelFormat format, AVColorRange range);

    std::string debugDescription() const;

private:
    detail::FFPtr<SwsContext> context_;
    ScalingAlgorithm algorithm_ = Bilinear;
};

std::ostream& operator<<(std::ostream& out, const Scaler& scaler);

} // namespace mmffmpeg
