/*
 * Converts pictures to another size, pixel format or colour range with libswscale. A call to scale
 * hands back the source when nothing would change; otherwise it obtains a context for the
 * conversion, rebuilds it if its colour ranges are not the wanted ones, and lets convert produce
 * the pixels. The context stays in the object between calls so that repeated conversions of the
 * same shape can reuse it, which means that scale changes the object's state. Failed set-up yields
 * a default Picture, while an unknown algorithm name throws.
 */
#include <mmffmpeg/scaler.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace mmffmpeg {

namespace {

// Read in both directions: setAlgorithm searches by name and debugDescription by value. An
// algorithm without an entry cannot be chosen by name and prints as "?".
const struct {
    const char* name;
    Scaler::ScalingAlgorithm value;
} kAlgorithms[] = {
    {"fast_bilinear", Scaler::FastBilinear}, {"bilinear", Scaler::Bilinear}, {"bicubic", Scaler::Bicubic},
    {"x", Scaler::X}, {"point", Scaler::Point}, {"area", Scaler::Area}, {"bicublin", Scaler::Bicublin},
    {"gauss", Scaler::Gauss}, {"sinc", Scaler::Sinc}, {"lanczos", Scaler::Lanczos}, {"spline", Scaler::Spline},
};

// Builds a context with explicit colour ranges, 1 for full and 0 for limited. All options have to
// be set before sws_init_context, which picks the conversion path from them. The source supplies
// only its size and format here. On failure the result is null and the owner frees the unfinished
// context.
detail::FFPtr<SwsContext> createContext(const Picture& source, rect_size_t size, AVPixelFormat format, int flags,
                                        int sourceFull, int destinationFull)
{
    detail::FFPtr<SwsContext> owned(sws_alloc_context());
    if (!owned)
        return nullptr;
    SwsContext* context = owned.get();
    av_opt_set_int(context, "srcw", source.width(), 0);
    av_opt_set_int(context, "srch", source.height(), 0);
    av_opt_set_int(context, "src_format", source.format(), 0);
    av_opt_set_int(context, "dstw", size.width, 0);
    av_opt_set_int(context, "dsth", size.height, 0);
    av_opt_set_int(context, "dst_format", format, 0);
    av_opt_set_int(context, "sws_flags", flags, 0);
    av_opt_set_int(context, "src_range", sourceFull, 0);
    av_opt_set_int(context, "dst_range", destinationFull, 0);
    if (sws_init_context(context, nullptr, nullptr) < 0)
        return nullptr;
    return owned;
}

// libswscale writes whole vector blocks past the end of rows, so into the next
// row or plane of a tightly packed picture (and past its buffer). It gets
// rows padded to 64 bytes with slack at the end; the result keeps the tight
// layout, copied out of the padded one unless the two are the same.
Picture convert(SwsContext* context, const Picture& source, rect_size_t size, AVPixelFormat format,
                AVColorRange range)
{
    constexpr int kRowAlignment = 64;
    constexpr uint64_t kSlack = 256;
    uint8_t* planes[4] = {};
    int padded[4] = {}, tight[4] = {};
    // Without a base address this call just works out the padded line sizes and the total byte
    // count, which the allocation below needs.
    const int paddedBytes = av_image_fill_arrays(planes, padded, nullptr, format, size.width, size.height, kRowAlignment);
    if (paddedBytes < 0 || av_image_fill_linesizes(tight, format, size.width) < 0)
        return Picture();
    auto buffer = std::make_shared<MemBuffer>(uint64_t(paddedBytes) + kSlack, nullptr);
    Picture result(size, format, range, 1);
    // For yuv420p, width 128 gives lines of 128, 64 and 64 bytes either way, so the result can
    // take over the buffer. At width 64 the chroma lines are 32 bytes tight but 64 padded, so the
    // rows must be copied.
    if (std::equal(tight, tight + 4, padded)) {
        result.setData(buffer);
        sws_scale(context, source.getPlanes(), source.getLinesize(), 0, source.height(), result.getPlanes(),
                  result.getLinesize());
        return result;
    }
    // The plane pointers can be set only now that the buffer has an address.
    av_image_fill_arrays(planes, padded, buffer->data(), format, size.width, size.height, kRowAlignment);
    sws_scale(context, source.getPlanes(), source.getLinesize(), 0, source.height(), planes, padded);
    av_image_copy(result.getPlanes(), const_cast<int*>(result.getLinesize()), const_cast<const uint8_t**>(planes),
                  padded, format, size.width, size.height);
    return result;
}

} // namespace

Scaler::Scaler() = default;

Scaler::~Scaler() = default;

void Scaler::setAlgorithm(ScalingAlgorithm algorithm)
{
    // The value is passed as flags on the next scale call, where sws_getCachedContext replaces a
    // context whose flags differ.
    algorithm_ = algorithm;
}

void Scaler::setAlgorithm(const std::string& name)
{
    // The match is exact, including case. An unknown name throws before algorithm_ is touched, so
    // the earlier choice stays.
    for (const auto& entry : kAlgorithms) {
        if (name == entry.name) {
            algorithm_ = entry.value;
            return;
        }
    }
    throw std::runtime_error("Unknown scaling algorithm \"" + name + "\"");
}

Picture Scaler::scale(const Picture& source, rect_size_t size, AVPixelFormat format, AVColorRange range)
{
    if (size == source.size() && format == source.format() && range == source.colorRange())
        return source;
    if (size.width == 0 || size.height == 0)
        return Picture();
    if (source.empty())
        return Picture();

    // It frees the context it is given whenever it does not return it.
    context_.reset(sws_getCachedContext(context_.release(), source.width(), source.height(), source.format(), size.width,
                                    size.height, format, int(algorithm_), nullptr, nullptr, nullptr));
    // On failure context_ is already null, so the next call starts with a fresh context.
    if (!context_)
        return Picture();

    if (source.colorRange() != AVCOL_RANGE_UNSPECIFIED || range != AVCOL_RANGE_UNSPECIFIED) {
        int* inverseTable = nullptr;
        int* table = nullptr;
        int sourceFull = 0, destinationFull = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(context_.get(), &inverseTable, &sourceFull, &table, &destinationFull, &brightness,
                                     &contrast, &saturation) >= 0) {
            // A side whose range is unspecified keeps what the context reports, so it cannot cause
            // a rebuild by itself.
            int wantedSource = sourceFull;
            int wantedDestination = destinationFull;
            if (source.colorRange() != AVCOL_RANGE_UNSPECIFIED)
                wantedSource = source.colorRange() == AVCOL_RANGE_JPEG ? 1 : 0;
            if (range != AVCOL_RANGE_UNSPECIFIED)
                wantedDestination = range == AVCOL_RANGE_JPEG ? 1 : 0;
            // libswscale keeps the path it chose at set-up (a plain copy between
            // equal formats ignores later range changes), so the context is
            // rebuilt with the wanted ranges instead of patched.
            if (wantedSource != sourceFull || wantedDestination != destinationFull) {
                context_ = createContext(source, size, format, int(algorithm_), wantedSource, wantedDestination);
                if (!context_)
                    return Picture();
            }
        }
    }

    return convert(context_.get(), source, size, format, range);
}

// Keeps the format and range, so an unchanged size returns the source itself.
Picture Scaler::scale(const Picture& source, rect_size_t size)
{
    return scale(source, size, source.format(), source.colorRange());
}

Picture Scaler::convertToColorspace(const Picture& source, AVPixelFormat format, AVColorRange range)
{
    return scale(source, source.size(), format, range);
}

std::string Scaler::debugDescription() const
{
    const char* name = "?";
    for (const auto& entry : kAlgorithms) {
        if (entry.value == algorithm_)
            name = entry.name;
    }
    std::ostringstream text;
    text << "scaler " << name << (context_ ? "" : " (no context)");
    return text.str();
}

std::ostream& operator<<(std::ostream& out, const Scaler& scaler)
{
    return out << scaler.debugDescription();
}

} // namespace mmffmpeg
