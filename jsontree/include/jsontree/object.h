#pragma once

#include <boost/variant.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jsontree {

// One JSON value: a scalar, a map ordered by key, an array, or null.
// A plain value type: copies are deep and an object owns its whole subtree.
class object {
public:
    enum ValueType : std::int32_t { Null = 0, Value = 1, Map = 2, Array = 3 };

    // Alternatives in this order: string, 64-bit integer, int, bool, double.
    using scalar_type = boost::variant<std::string, long long, int, bool, double>;
    using map_type = std::map<std::string, object>;
    using array_type = std::vector<object>;

    using iterator = array_type::iterator;
    using const_iterator = array_type::const_iterator;
    using reverse_iterator = array_type::reverse_iterator;
    using const_reverse_iterator = array_type::const_reverse_iterator;

    object();  // an empty Map
    object(long long v);
    object(int v);  // widened to the 64-bit alternative
    object(bool v);
    object(double v);
    object(float v);
    object(std::string const& v);
    object(char const* v);
    object(map_type const& m);
    object(array_type const& a);

    object(object const& other);
    object(object&& other) noexcept;
    object& operator=(object const& other);
    object& operator=(object&& other) noexcept;
    ~object();

    ValueType valueType() const { return kind_; }

    bool hasKey(std::string const& key) const;
    // Missing key: the shared empty Map. Not a Map: "Wrong type".
    object const& operator[](std::string const& key) const;
    // Missing key: inserts an empty Map. Not a Map: "wrong type".
    object& operator[](std::string const& key);
    object& operator[](unsigned int index);

    iterator begin();
    iterator end();
    const_iterator cbegin() const;
    const_iterator cend() const;
    reverse_iterator rbegin();
    reverse_iterator rend();
    const_reverse_iterator crbegin() const;
    const_reverse_iterator crend() const;

    std::size_t size() const;
    std::size_t count() const;
    bool empty() const;
    bool is_empty() const;

    void for_each(std::function<bool(object const&)> fn) const;
    void for_each_kv(std::function<bool(std::string const&, object const&)> fn) const;
    void addToArray(object const& obj);

    bool operator==(object const& other) const;
    bool operator!=(object const& other) const;

    // Compact JSON; leaves the fixed and boolalpha flags set on the stream.
    std::ostream& toStream(std::ostream& os) const;

    // Deep copy of what a path such as "a.b[2]" reaches; inserts empty Maps
    // under missing keys on the way.
    std::unique_ptr<object> query(std::string const& path);

    scalar_type value;
    map_type members;
    array_type elements;

private:
    void swap(object& other) noexcept;
    void requireArray() const;

    ValueType kind_;
};

std::ostream& operator<<(std::ostream& os, object const& obj);

}  // namespace jsontree
