// Collections of shared model objects keyed by their id, and the selector of
// configuration sections by name pattern.
#pragma once

#include <cfg/node.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sysinfo {

// A vector of shared objects with lookups by the element's `id`.
template <typename T> class MMCollection : public std::vector<std::shared_ptr<T>> {
public:
    using std::vector<std::shared_ptr<T>>::vector;

    // The first element whose id equals `id` byte for byte; empty when none.
    std::shared_ptr<T> find(std::string id) const
    {
        for (const auto& element : *this) {
            if (element && element->id == id)
                return element;
        }
        return {};
    }

    bool exists(std::string id) const { return static_cast<bool>(find(std::move(id))); }

    // Orders the elements by the first position of their id in [first, last);
    // ids not listed go after the listed ones. Equal positions keep their order.
    template <typename It> void sort(It first, It last)
    {
        std::unordered_map<std::string, std::size_t> position;
        std::size_t count = 0;
        for (; first != last; ++first, ++count)
            position.emplace(*first, count);
        auto rank = [&](const std::shared_ptr<T>& element) {
            if (!element)
                return count;
            auto it = position.find(element->id);
            return it == position.end() ? count : it->second;
        };
        std::stable_sort(this->begin(), this->end(),
                         [&](const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
                             return rank(a) < rank(b);
                         });
    }
};

// The children of a node whose names fully match a POSIX extended expression,
// in child order. Names are tested while the view is iterated; the view is
// valid while the node's children stay unchanged. Iterating a view whose
// expression did not compile throws std::invalid_argument.
class SubNodeView {
public:
    struct Matcher;
    using Children = std::list<std::shared_ptr<cfg::Node>>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = cfg::Node;
        using difference_type = std::ptrdiff_t;
        using pointer = const cfg::Node*;
        using reference = const cfg::Node&;

        iterator() = default;
        reference operator*() const { return **it_; }
        pointer operator->() const { return it_->get(); }
        iterator& operator++()
        {
            ++it_;
            skip();
            return *this;
        }
        iterator operator++(int)
        {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const { return it_ == other.it_; }
        bool operator!=(const iterator& other) const { return it_ != other.it_; }

    private:
        friend class SubNodeView;
        iterator(Children::const_iterator it, Children::const_iterator end,
                 std::shared_ptr<const Matcher> matcher);
        void skip();

        Children::const_iterator it_, end_;
        std::shared_ptr<const Matcher> matcher_;
    };

    SubNodeView(const cfg::Node& node, const std::string& expression);

    iterator begin() const;
    iterator end() const;

private:
    std::shared_ptr<const Matcher> matcher_;
    const Children* children_;
};

SubNodeView selectSubNodes(const cfg::Node& node, std::string expression);

} // namespace sysinfo
