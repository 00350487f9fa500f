// Video image over a shared pixel buffer, copied on write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <mmffmpeg/geometry.h>
#include <mmffmpeg/membuffer.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace mmffmpeg {

// Copies share the pixel buffer; a picture may be written only while it is
// its buffer's sole owner (editable()), so call makeEditable() first.
class Picture {
public:
    Picture();
    // Pixels are not initialised; alignment 0 means 1. Throws
    // std::invalid_argument for a size or format FFmpeg cannot lay out.
    Picture(rect_size_t size, AVPixelFormat format, AVColorRange range = AVCOL_RANGE_UNSPECIFIED,
            int alignment = 1);
    // Copies the frame's image; the frame is not kept.
    explicit Picture(const AVFrame* frame);

    // Takes `buffer` as the pixels and lays the planes over it.
    void setData(std::shared_ptr<MemBuffer> buffer);
    std::shared_ptr<MemBuffer> data() const { return data_; }

    rect_size_t size() const { return size_; }
    int width() const { return size_.width; }
    int height() const { return size_.height; }
    AVPixelFormat format() const { return format_; }
    AVColorRange colorRange() const { return colorRange_; }
    int alignment() const { return alignment_; }

    bool empty() const { return !data_; }
    bool editable() const { return data_ && data_.use_count() == 1; }
    // Gives this picture its own copy of the pixels unless it already owns them.
    // An empty picture stays as it is.
    void makeEditable();
    // Bytes the image needs, or a negative FFmpeg error.
    int getVideoBufferSize() const;

    uint8_t** getPlanes() { return planes_; }
    const uint8_t* const* getPlanes() const { return planes_; }
    const int* getLinesize() const { return linesizes_; }
    bool hasAlpha() const;

    // None of the fills checks editable().
    void fill(const uint8_t* bytes, size_t length);
    void fill(uint8_t** planes, int* lineSizes, int width, int height);
    void fillWithDebugData();
    // Replaces every sample of one component by table[sample]; 256 entries.
    void applyLUT(int component, const std::vector<uint8_t>& table);

    // Fill the whole picture with one colour (DrawUtils::fillRectangle): the
    // picture must be editable. Throws std::runtime_error.
    void fillWithRGBA(int r, int g, int b, int a);
    void fillWithRGB(int r, int g, int b);
    // Draws the overlay at `position` (rounded down to even), blending by the
    // overlay's alpha: overlays with alpha go onto planar 4:2:0 pictures only,
    // overlays without alpha are copied (converted to this format first).
    // The picture must be editable. Throws std::runtime_error.
    void compose(const Picture& overlay, point_t position);

    bool operator==(const Picture& other) const;
    bool operator!=(const Picture& other) const { return !(*this == other); }

    // Copies the whole source with its top-left corner at `position`, rounded
    // down to the chroma grid. Throws std::invalid_argument when the formats
    // differ or the source does not fit.
    void bitblt(const Picture& source, point_t position);
    // Shares this picture's pixels; no copy.
    Picture crop(rect_t rectangle) const;
    // Hands the pixels to FFmpeg without copying; the buffer lives until the
    // frame's last reference to it is dropped.
    void fillAVFrame(AVFrame* frame) const;

    std::string debugDescription() const;

private:
    // Byte offsets of the chroma-aligned point in each plane.
    void planeOffsets(point_t aligned, ptrdiff_t offsets[4]) const;
    point_t alignPoint(point_t p) const;

    rect_size_t size_;
    AVPixelFormat format_;
    AVColorRange colorRange_;
    std::shared_ptr<MemBuffer> data_;
    uint8_t* planes_[4];
    int linesizes_[4];
    int alignment_;
};

std::ostream& operator<<(std::ostream& os, const Picture& picture);

} // namespace mmffmpeg
