// Configuration tree nodes and their path operations.
#include <cfg/node.h>

#include <stdexcept>

namespace cfg {

namespace {

// Head before the first '/', tail after it; no '/' gives an empty tail.
void splitPath(const std::string& path, std::string& head, std::string& tail)
{
    auto slash = path.find('/');
    // Only the first '/' counts: "a/b/c" splits into "a" and "b/c". A trailing slash leaves an
    // empty tail, so "a/" addresses the same node as "a".
    if (slash == std::string::npos) {
        head = path;
        tail.clear();
    } else {
        head = path.substr(0, slash);
        tail = path.substr(slash + 1);
    }
}

} // namespace

const Node Node::nullNode("");

// A root is its own parent, so a walk upwards must stop where parent equals the node itself, not
// at null.
Node::Node(const std::string& name)
    : name(name)
    , parent(this)
{
}

Node::Node(Node* parent, const std::string& name, const std::string& value)
    : name(name)
    , value(value)
    , parent(parent)
{
}

// Compares only the child count and the last child with what the index last recorded, which keeps
// the test cheap on every lookup.
bool Node::indexCurrent() const
{
    return children.size() == indexedCount_ && (children.empty() || children.back().get() == indexedLast_);
}

void Node::reindex()
{
    index_.clear();
    for (auto& child : children)
        index_.emplace(child->name, child.get()); // keeps the first of a name
    indexedCount_ = children.size();
    indexedLast_ = children.empty() ? nullptr : children.back().get();
}

const Node* Node::firstChild(const std::string& name) const
{
    if (indexCurrent()) {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : it->second;
    }
    // A const lookup never rebuilds the index: readers may share the tree.
    for (auto& child : children) {
        if (child->name == name)
            return child.get();
    }
    return nullptr;
}

// May rebuild the index, so unlike the const overload it needs exclusive access to the node.
Node* Node::firstChild(const std::string& name)
{
    if (!indexCurrent())
        reindex();
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

// Descends one segment per call and yields null at the first one missing. An empty tail means the
// current child is the target.
Node* Node::findSubnode(const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    Node* child = firstChild(head);
    return !child || tail.empty() ? child : child->findSubnode(tail);
}

const Node* Node::findSubnode(const std::string& path) const
{
    std::string head, tail;
    splitPath(path, head, tail);
    const Node* child = firstChild(head);
    return !child || tail.empty() ? child : child->findSubnode(tail);
}

const Node& Node::operator[](const std::string& path) const
{
    const Node* node = findSubnode(path);
    return node ? *node : nullNode;
}

// Creates what is missing, with an empty value, so even a plain read through a non-const node can
// grow the tree. Use a const reference to look without inserting.
Node& Node::operator[](const std::string& path)
{
    Node* node = findSubnode(path);
    return node ? *node : add(path, "");
}

// Reuses the part of the path that exists and creates the rest. With only "a" present,
// add("a/b/c", "1") makes "b" with an empty value and "c" with "1". It throws when the full path
// already exists.
Node& Node::add(const std::string& path, const std::string& value)
{
    std::string head, tail;
    splitPath(path, head, tail);
    if (Node* child = firstChild(head)) {
        if (tail.empty())
            throw std::invalid_argument("node already exists");
        return child->add(tail, value);
    }
    children.push_back(std::make_shared<Node>(this, head, tail.empty() ? value : ""));
    Node* made = children.back().get();
    // The lookup above has just brought the index up to date and found no such name, so adding one
    // entry and updating the two markers keeps it current without a rebuild.
    index_.emplace(head, made);
    indexedCount_ = children.size();
    indexedLast_ = made;
    return tail.empty() ? *made : made->add(tail, value);
}

bool Node::remove(const std::string&)
{
    return false;
}

} // namespace cfg
