/*
 * Holds video pixels in a reference-counted MemBuffer, with plane pointers and line sizes that
 * point into it. Crops share the buffer and differ in pointers and size, so a picture may cover
 * just part of it; call makeEditable before writing if other holders must not see the change.
 * setData derives the pointers from format, size and alignment, and planeOffsets turns a pixel
 * position into byte offsets for crop and bitblt. walkOf describes where a component's samples
 * lie, which applyLUT and operator== use to step over padding.
 */
#include <mmffmpeg/picture.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace mmffmpeg {

namespace {

// FFmpeg 5.1 dropped the pseudo-palette flag; only true palettes remain.
bool isPalette(const AVPixFmtDescriptor* desc) { return desc && (desc->flags & AV_PIX_FMT_FLAG_PAL) != 0; }

// Keeps one reference to the pixels while FFmpeg holds the frame buffer.
void releaseHolder(void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<MemBuffer>*>(opaque); }

int chromaW(const AVPixFmtDescriptor* desc) { return desc ? desc->log2_chroma_w : 0; }
int chromaH(const AVPixFmtDescriptor* desc) { return desc ? desc->log2_chroma_h : 0; }

} // namespace

Picture::Picture()
    : format_(AV_PIX_FMT_NONE), colorRange_(AVCOL_RANGE_UNSPECIFIED), planes_{}, linesizes_{}, alignment_(1)
{
}

Picture::Picture(rect_size_t size, AVPixelFormat format, AVColorRange range, int alignment)
    : size_(size), format_(format), colorRange_(range), planes_{}, linesizes_{},
      alignment_(alignment < 1 ? 1 : alignment)
{
    // Checked before allocating: a negative int cast to uint64_t would ask for a huge buffer.
    int bytes = getVideoBufferSize();
    if (bytes < 0)
        throw std::invalid_argument("Invalid picture size or pixel format");
    setData(std::make_shared<MemBuffer>(uint64_t(bytes), nullptr));
}

// Allocates a tightly packed buffer and copies the pixels, so the picture does not depend on the
// frame afterwards.
Picture::Picture(const AVFrame* frame)
    : Picture(rect_size_t{frame->width, frame->height}, AVPixelFormat(frame->format), frame->color_range, 1)
{
    av_image_copy(planes_, linesizes_, const_cast<const uint8_t**>(frame->data), frame->linesize, format_,
                  size_.width, size_.height);
}

void Picture::setData(std::shared_ptr<MemBuffer> buffer)
{
    // Clearing first means a null buffer leaves no stale plane pointers behind.
    std::fill(std::begin(planes_), std::end(planes_), nullptr);
    std::fill(std::begin(linesizes_), std::end(linesizes_), 0);
    if (buffer) {
        int bytes = getVideoBufferSize();
        if (bytes < 0)
            throw std::invalid_argument("Invalid picture size or pixel format");
        if (buffer->size() < uint64_t(bytes))
            throw std::invalid_argument("Picture buffer too small");
        av_image_fill_arrays(planes_, linesizes_, buffer->data(), format_, size_.width, size_.height, alignment_);
    }
    data_ = std::move(buffer);
}

void Picture::makeEditable()
{
    if (empty() || editable())
        return;
    // This copy holds the old buffer alive while setData installs the new one. The new buffer is
    // sized for the visible area, so a crop sheds the pixels around it.
    Picture former(*this);
    setData(std::make_shared<MemBuffer>(uint64_t(getVideoBufferSize()), nullptr));
    bitblt(former, point_t{0, 0});
}

int Picture::getVideoBufferSize() const
{
    uint8_t* planes[4];
    int linesizes[4];
    // With a null source FFmpeg just returns the byte count, or a negative error. A 4x2 yuv420p
    // picture with alignment 1 needs 8 + 2 + 2 = 12 bytes.
    return av_image_fill_arrays(planes, linesizes, nullptr, format_, size_.width, size_.height, alignment_);
}

bool Picture::hasAlpha() const
{
    // Its palette entries are 32-bit colours with alpha.
    if (format_ == AV_PIX_FMT_PAL8)
        return true;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format_);
    return desc && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

void Picture::fill(const uint8_t* bytes, size_t length)
{
    if (empty())
        return;
    std::memcpy(data_->data(), bytes, std::min<uint64_t>(length, data_->size()));
}

void Picture::fill(uint8_t** planes, int* lineSizes, int width, int height)
{
    if (empty())
        return;
    if (width < 0 || height < 0 || width > size_.width || height > size_.height)
        throw std::invalid_argument("Fill area larger than the picture");
    av_image_copy(planes_, linesizes_, const_cast<const uint8_t**>(planes), lineSizes, format_, width, height);
}

void Picture::fillWithDebugData()
{
    if (empty() || size_.width <= 0)
        return;
    uint8_t* bytes = data_->data();
    const uint64_t n = data_->size();
    // With a width of 4, bytes 0 to 3 get 0 and 4 to 7 get 1; the value wraps after 255.
    for (uint64_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i / uint64_t(size_.width));
}

namespace {

// The rows and columns one component covers, and the bytes it occupies at
// each position (more than one for deep formats).
struct ComponentWalk {
    int plane;
    int rows;
    int columns;
    // Distance from one sample to the next: bytes, or bits in bitstream formats.
    int step;
    int offset;
    int bytes;
};

ComponentWalk walkOf(const AVPixFmtDescriptor* desc, int c, rect_size_t size)
{
    const AVComponentDescriptor& comp = desc->comp[c];
    ComponentWalk w{comp.plane, size.height, size.width, comp.step, comp.offset, 1};
    // Planar RGB also uses planes 1 and 2 but at full size, hence the flag test. Subsampled sizes
    // round up: 5 columns at half width give 3.
    if ((comp.plane == 1 || comp.plane == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
        w.columns = AV_CEIL_RSHIFT(size.width, desc->log2_chroma_w);
        w.rows = AV_CEIL_RSHIFT(size.height, desc->log2_chroma_h);
    }
    // 10-bit samples shifted by 6 give (6 + 10 + 7) / 8 = 2 bytes, plain 8-bit ones 1.
    w.bytes = std::max(1, (comp.shift + comp.depth + 7) / 8);
    return w;
}

} // namespace

void Picture::applyLUT(int component, const std::vector<uint8_t>& table)
{
    if (empty())
        return;
    // Any byte value from 0 to 255 can become an index below, so a shorter table would be read
    // past its end.
    if (table.size() < 256)
        throw std::invalid_argument("Lookup table needs 256 entries");
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format_);
    if (!desc || component < 0 || component >= desc->nb_components)
        throw std::out_of_range("Pixel format has no such component");
    if (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM)
        throw std::invalid_argument("Lookup tables need byte-sized samples");
    ComponentWalk w = walkOf(desc, component, size_);
    for (int r = 0; r < w.rows; ++r) {
        uint8_t* row = planes_[w.plane] + ptrdiff_t(r) * linesizes_[w.plane] + w.offset;
        for (int j = 0; j < w.columns; ++j) {
            uint8_t& b = row[ptrdiff_t(j) * w.step];
            b = table[b];
        }
    }
}

bool Picture::operator==(const Picture& other) const
{
    // Empty pictures equal nothing, not even each other. The colour range takes no part in the
    // comparison.
    if (empty() || other.empty() || size_ != other.size_ || format_ != other.format_)
        return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format_);
    if (!desc)
        return false;
    for (int c = 0; c < desc->nb_components; ++c) {
        ComponentWalk w = walkOf(desc, c, size_);
        const int p = w.plane;
        for (int r = 0; r < w.rows; ++r) {
            const uint8_t* a = planes_[p] + ptrdiff_t(r) * linesizes_[p];
            const uint8_t* b = other.planes_[p] + ptrdiff_t(r) * other.linesizes_[p];
            if (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) {
                // Steps count bits here: compare the packed row.
                size_t rowBytes = (size_t(w.columns) * size_t(w.step) + 7) / 8;
                if (std::memcmp(a, b, rowBytes) != 0)
                    return false;
                continue;
            }
            for (int j = 0; j < w.columns; ++j) {
                ptrdiff_t at = w.offset + ptrdiff_t(j) * w.step;
                if (std::memcmp(a + at, b + at, size_t(w.bytes)) != 0)
                    return false;
            }
        }
    }
    return true;
}

point_t Picture::alignPoint(point_t p) const
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format_);
    // Clears the low bits so the point falls on a whole chroma sample: with halved chroma x = 5
    // becomes 4. A negative value stays negative, so bitblt still rejects it.
    p.x &= ~((1 << chromaW(desc)) - 1);
    p.y &= ~((1 << chromaH(desc)) - 1);
    return p;
}

void Picture::planeOffsets(point_t p, ptrdiff_t offsets[4]) const
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format_);
    std::fill(offsets, offsets + 4, 0);
    if (!desc)
        return;
    int steps[4] = {};
    av_image_fill_max_pixsteps(steps, nullptr, desc);
    offsets[0] = ptrdiff_t(p.y) * linesizes_[0] + ptrdiff_t(p.x) * steps[0];
    // Plane 1 is the colour table here and must not shift with the position.
    if (isPalette(desc))
        return;
    // The shift comes after the step is applied, which also suits interleaved chroma: in nv12 x =
    // 4 with step 2 gives 8 >> 1 = 4 bytes.
    for (int i = 1; i <= 2; ++i)
        if (planes_[i])
            offsets[i] = ptrdiff_t(p.y >> desc->log2_chroma_h) * linesizes_[i] +
                         (ptrdiff_t(p.x) * steps[i] >> desc->log2_chroma_w);
    // A full-resolution alpha plane moves like the luma plane.
    if (planes_[3])
        offsets[3] = ptrdiff_t(p.y) * linesizes_[3] + ptrdiff_t(p.x) * steps[3];
}

void Picture::bitblt(const Picture& source, point_t position)
{
    if (source.empty())
        return;
    if (empty() || source.format_ != format_)
        throw std::invalid_argument("bitblt needs two pictures of one pixel format");
    // The fit is tested on the aligned point, in 64 bits so that a large position cannot overflow
    // the sum.
    point_t at = alignPoint(position);
    if (at.x < 0 || at.y < 0 || int64_t(at.x) + source.size_.width > size_.width ||
        int64_t(at.y) + source.size_.height > size_.height)
        throw std::invalid_argument("bitblt source does not fit");
    ptrdiff_t offsets[4];
    planeOffsets(at, offsets);
    uint8_t* target[4];
    for (int i = 0; i < 4; ++i)
        target[i] = planes_[i] ? planes_[i] + offsets[i] : nullptr;
    av_image_copy(target, linesizes_, const_cast<const uint8_t**>(source.planes_), source.linesizes_, format_,
                  source.size_.width, source.size_.height);
}

Picture Picture::crop(rect_t rectangle) const
{
    Picture result(*this);
    if (empty())
        return result;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format_);
    rect_t r = crop_rect(rectangle, size_);
    const int mw = ~((1 << chromaW(desc)) - 1);
    const int mh = ~((1 << chromaH(desc)) - 1);
    // Position and size round down to whole chroma samples: with halved chroma x = 5, width = 7
    // becomes x = 4, width = 6.
    r.x &= mw;
    r.width &= mw;
    r.y &= mh;
    r.height &= mh;
    ptrdiff_t offsets[4];
    planeOffsets(r.position(), offsets);
    // Moving the pointers is enough, since the line sizes still step over the full rows of the
    // shared buffer.
    for (int i = 0; i < 4; ++i)
        if (result.planes_[i])
            result.planes_[i] += offsets[i];
    result.size_ = r.size();
    return result;
}

void Picture::fillAVFrame(AVFrame* frame) const
{
    if (empty())
        throw std::runtime_error("Can not fill AVFrame from empty picture");
    // This heap-allocated shared_ptr keeps the pixels alive until FFmpeg drops its last reference
    // and calls releaseHolder.
    auto* holder = new std::shared_ptr<MemBuffer>(data_);
    // Read-only: FFmpeg must copy before writing, since other pictures may
    // share these pixels.
    AVBufferRef* ref =
        av_buffer_create(data_->data(), size_t(data_->size()), releaseHolder, holder, AV_BUFFER_FLAG_READONLY);
    if (!ref) {
        // On failure FFmpeg does not call releaseHolder.
        delete holder;
        throw std::bad_alloc();
    }
    // One reference covers the planes, which lie in the same buffer. The slot is overwritten
    // without a release, so pass a frame that holds no buffers.
    frame->buf[0] = ref;
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = planes_[i];
        frame->linesize[i] = linesizes_[i];
    }
    frame->extended_data = frame->data;
    frame->width = size_.width;
    frame->height = size_.height;
    frame->format = format_;
    frame->color_range = colorRange_;
}

std::string Picture::debugDescription() const
{
    if (empty())
        return "(empty picture)";
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format_);
    const char* range = av_color_range_name(colorRange_);
    char text[256];
    snprintf(text, sizeof text, "%dx%d, %s (%s)", size_.width, size_.height, desc ? desc->name : "(pix fmt unknown)",
             range ? range : "unknown");
    return text;
}

std::ostream& operator<<(std::ostream& os, const Picture& picture) { return os << picture.debugDescription(); }

} // namespace mmffmpeg
