// Points, sizes and rectangles in pixels, and the clipping used by cropping
// and blending.
#pragma once

#include <cstdint>
#include <ostream>

namespace mmffmpeg {

struct point_t {
    int32_t x = 0;
    int32_t y = 0;

    bool operator==(const point_t& o) const { return x == o.x && y == o.y; }
    bool operator!=(const point_t& o) const { return !(*this == o); }
};

struct rect_size_t {
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const rect_size_t& o) const { return width == o.width && height == o.height; }
    bool operator!=(const rect_size_t& o) const { return !(*this == o); }
};

// A point (x, y) followed by a size (width, height).
struct rect_t : public point_t, public rect_size_t {
    constexpr rect_t() : point_t(), rect_size_t() {}
    constexpr rect_t(int32_t x_, int32_t y_, int32_t width_, int32_t height_)
        : point_t{x_, y_}, rect_size_t{width_, height_}
    {
    }
    constexpr rect_t(point_t p, rect_size_t s) : point_t(p), rect_size_t(s) {}

    point_t position() const { return *this; }
    rect_size_t size() const { return *this; }

    // Touching edges count as intersecting (zero width or height result).
    rect_t intersected(const rect_t& other) const;

    bool operator==(const rect_t& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const rect_t& o) const { return !(*this == o); }
};

// The rectangle clipped to [0, width) x [0, height) of `area`.
rect_t crop_rect(rect_t rectangle, rect_size_t area);
// The part of an image placed at `placement` that lies inside the container,
// in the image's own coordinates.
rect_t get_image_visible_area(rect_t placement, rect_size_t container);
// The rectangle's size centred in the container's size; both positions ignored.
rect_t center_rect_in_container(rect_t rectangle, rect_t container);

std::ostream& operator<<(std::ostream& os, const point_t& p);
std::ostream& operator<<(std::ostream& os, const rect_size_t& s);
std::ostream& operator<<(std::ostream& os, const rect_t& r);

} // namespace mmffmpeg
