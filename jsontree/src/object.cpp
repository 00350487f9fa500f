/*
 * Holds a JSON value as a kind tag beside three payload members, where the tag decides which
 * payload counts. Constructors set the tag together with the matching payload, and the others stay
 * empty. Accessors check the tag first and throw std::runtime_error on a mismatch, while hasKey
 * and the emptiness tests answer for any kind. Assignment goes through a temporary and a swap, so
 * payload and tag change together.
 */
#include <jsontree/object.h>

#include <stdexcept>
#include <utility>

namespace jsontree {

object::object() : kind_(Map) {}
object::object(long long v) : value(v), kind_(Value) {}
// Because of the widening, object(1) == object(1LL) holds although equality does not convert
// between alternatives.
object::object(int v) : value(static_cast<long long>(v)), kind_(Value) {}
object::object(bool v) : value(v), kind_(Value) {}
object::object(double v) : value(v), kind_(Value) {}
object::object(float v) : value(static_cast<double>(v)), kind_(Value) {}
object::object(std::string const& v) : value(v), kind_(Value) {}
// Without this overload a string literal would convert to bool rather than std::string. The
// pointer must not be null.
object::object(char const* v) : value(std::string(v)), kind_(Value) {}
object::object(map_type const& m) : members(m), kind_(Map) {}
object::object(array_type const& a) : elements(a), kind_(Array) {}

object::object(object const& other)
    : value(other.value), members(other.members), elements(other.elements), kind_(other.kind_)
{
}

object::object(object&& other) noexcept
    : value(std::move(other.value)),
      members(std::move(other.members)),
      elements(std::move(other.elements)),
      kind_(other.kind_)
{
}

// Copy first, then swap: the source may live inside this object's own
// subtree (obj = obj["a"]), and must not be freed before it is copied.
object& object::operator=(object const& other)
{
    if (this != &other) {
        object tmp(other);
        swap(tmp);
    }
    return *this;
}

object& object::operator=(object&& other) noexcept
{
    // Moving into a temporary first keeps obj = std::move(obj["a"]) sound: the child's content is
    // out before the old tree, which holds the child, is destroyed with tmp.
    if (this != &other) {
        object tmp(std::move(other));
        swap(tmp);
    }
    return *this;
}

object::~object() = default;

void object::swap(object& other) noexcept
{
    value.swap(other.value);
    members.swap(other.members);
    elements.swap(other.elements);
    std::swap(kind_, other.kind_);
}

void object::requireArray() const
{
    if (kind_ != Array)
        throw std::runtime_error("Wrong type");
}

bool object::hasKey(std::string const& key) const
{
    return kind_ == Map && members.find(key) != members.end();
}

object const& object::operator[](std::string const& key) const
{
    // A static, so the returned reference outlives the call and chained lookups can pass through
    // missing keys: on an empty Map, o["a"]["b"] yields this object again.
    static const object empty_map;
    if (kind_ != Map)
        throw std::runtime_error("Wrong type");
    auto it = members.find(key);
    return it != members.end() ? it->second : empty_map;
}

object& object::operator[](std::string const& key)
{
    if (kind_ != Map)
        throw std::runtime_error("wrong type");
    // Even a plain read through a non-const object adds the key, so hasKey is true afterwards;
    // test with hasKey first to avoid that.
    return members[key];
}

object& object::operator[](unsigned int index)
{
    requireArray();
    if (index >= elements.size())
        throw std::out_of_range("Index out of range");
    // The reference is good until the array reallocates, which addToArray can cause.
    return elements[index];
}

object::iterator object::begin() { requireArray(); return elements.begin(); }
object::iterator object::end() { requireArray(); return elements.end(); }
object::const_iterator object::cbegin() const { requireArray(); return elements.cbegin(); }
object::const_iterator object::cend() const { requireArray(); return elements.cend(); }
object::reverse_iterator object::rbegin() { requireArray(); return elements.rbegin(); }
object::reverse_iterator object::rend() { requireArray(); return elements.rend(); }
object::const_reverse_iterator object::crbegin() const { requireArray(); return elements.crbegin(); }
object::const_reverse_iterator object::crend() const { requireArray(); return elements.crend(); }

std::size_t object::size() const
{
    // A Map is refused too, however many members it has.
    if (kind_ != Array)
        throw std::runtime_error("Count is not applicable for type value");
    return elements.size();
}

std::size_t object::count() const
{
    return size();
}

bool object::empty() const
{
    switch (kind_) {
    case Map:
        return members.empty();
    case Array:
        return elements.empty();
    default:
        // A scalar is not empty, even when it holds a zero-length string.
        return false;
    }
}

bool object::is_empty() const
{
    return empty();
}

void object::for_each(std::function<bool(object const&)> fn) const
{
    if (kind_ != Array)
        throw std::runtime_error("This value type does not support iterating through objects");
    // Checked before the loop, so an empty function throws even on an empty array.
    if (!fn)
        throw std::bad_function_call();
    for (auto const& e : elements)
        if (!fn(e))
            break;
}

void object::for_each_kv(std::function<bool(std::string const&, object const&)> fn) const
{
    if (kind_ != Map)
        throw std::runtime_error("This value type does not support iterating through objects");
    if (!fn)
        throw std::bad_function_call();
    // Visits in key order; a false return from fn ends the walk early without an error.
    for (auto const& kv : members)
        if (!fn(kv.first, kv.second))
            break;
}

void object::addToArray(object const& obj)
{
    if (kind_ != Array)
        throw std::runtime_error("Object is not array");
    elements.push_back(obj);
}

bool object::operator==(object const& other) const
{
    if (kind_ != other.kind_)
        return false;
    switch (kind_) {
    case Map:
        // Recurses through the children; since members are sorted by key, insertion order does not
        // matter.
        return members == other.members;
    case Array:
        return elements == other.elements;
    default:
        // No conversion between alternatives: 1LL, 1, true and 1.0 all differ.
        return value == other.value;
    }
}

bool object::operator!=(object const& other) const
{
    return !(*this == other);
}

}  // namespace jsontree
