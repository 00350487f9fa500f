/*
 * Integer rectangle arithmetic for clipping and placing images. crop_rect answers in the
 * coordinates of the area, get_image_visible_area in those of the image itself, so their results
 * are not interchangeable.
 */
#include <mmffmpeg/geometry.h>

#include <algorithm>

namespace mmffmpeg {

rect_t rect_t::intersected(const rect_t& other) const
{
    if ((width == 0 && height == 0) || (other.width == 0 && other.height == 0))
        return rect_t();
    // The comparisons include touching edges: spans 0 to 10 and 10 to 20 meet in a rectangle at x
    // 10 with width 0.
    if (other.x + other.width >= x && x + width >= other.x && other.y + other.height >= y &&
        y + height >= other.y) {
        int32_t nx = std::max(x, other.x);
        int32_t ny = std::max(y, other.y);
        return rect_t(nx, ny, std::min(x + width, other.x + other.width) - nx,
                      std::min(y + height, other.y + other.height) - ny);
    }
    return rect_t();
}

rect_t crop_rect(rect_t r, rect_size_t area)
{
    if (r.x < 0) {
        // The part left of the origin is cut off before x moves: x -5 with width 20 becomes x 0
        // with width 15.
        r.width = std::max(r.x + r.width, 0);
        r.x = 0;
    }
    if (r.y < 0) {
        r.height = std::max(r.y + r.height, 0);
        r.y = 0;
    }
    if (r.x + r.width > area.width)
        r.width = std::max(area.width - r.x, 0);
    if (r.y + r.height > area.height)
        r.height = std::max(area.height - r.y, 0);
    r.width = std::max(r.width, 0);
    r.height = std::max(r.height, 0);
    return r;
}

rect_t get_image_visible_area(rect_t p, rect_size_t c)
{
    if (p.x > c.width || p.y > c.height)
        return rect_t();
    rect_t v;
    if (p.x < 0) {
        v.x = -p.x;
        // The offset is how much of the image is hidden: x -5 and width 20 in a container 12 wide
        // give v.x 5 and width min(15, 12) = 12.
        v.width = std::min(std::max(p.x + p.width, 0), std::max(c.width, 0));
    } else {
        v.x = 0;
        v.width = p.x + p.width > c.width ? std::max(c.width - p.x, 0) : std::max(p.width, 0);
    }
    if (p.y < 0) {
        v.y = -p.y;
        v.height = std::min(std::max(p.y + p.height, 0), std::max(c.height, 0));
    } else {
        v.y = 0;
        v.height = p.y + p.height > c.height ? std::max(c.height - p.y, 0) : std::max(p.height, 0);
    }
    return v;
}

rect_t center_rect_in_container(rect_t r, rect_t c)
{
    // The result is relative to the container, so c.x and c.y take no part. A larger r gets a
    // negative origin.
    return rect_t(c.width / 2 - r.width / 2, c.height / 2 - r.height / 2, r.width, r.height);
}

std::ostream& operator<<(std::ostream& os, const point_t& p) { return os << "x:" << p.x << ", y:" << p.y; }

std::ostream& operator<<(std::ostream& os, const rect_size_t& s)
{
    return os << "w:" << s.width << ", h:" << s.height;
}

std::ostream& operator<<(std::ostream& os, const rect_t& r)
{
    return os << static_cast<const point_t&>(r) << ", " << static_cast<const rect_size_t&>(r);
}

} // namespace mmffmpeg
