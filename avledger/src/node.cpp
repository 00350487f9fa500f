// Configuration tree nodes and their path operations.
#include <cfg/node.h>

#include <stdexcept>

namespace cfg {

namespace {

// Head before the first '/', tail after it; no '/' gives an empty tail.
void splitPath(const std::string& path, std::string& head, std::string& tail)
{
    auto slash = path.find('/');
    if (slash == std::string::npos) {
        head = path;
        tail.clear();
    } else {
        head = path.substr(0, slash);
        tail = path.substr(slash + 1);
    }
}

template <typename NodeT>
NodeT* findIn(NodeT& node, const std::string& path)
{
    std::string head, tail;
    splitPath(path, head, tail);
    for (auto& child : node.children) {
        if (child->name == head)
            return tail.empty() ? child.get() : child->findSubnode(tail);
    }
    return nullptr;
}

} // namespace

const Node Node::nullNode("");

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

Node* Node::findSubnode(const std::string& path)
{
    return findIn(*this, path);
}

const Node* Node::findSubnode(const std::string& path) const
{
    return findIn(*this, path);
}

const Node& Node::operator[](const std::string& path) const
{
    const Node* node = findSubnode(path);
    return node ? *node : nullNode;
}

Node& Node::operator[](const std::string& path)
{
    Node* node = findSubnode(path);
    return node ? *node : add(path, "");
}

Node& Node::add(const std::string& path, const std::string& value)
{
    std::string head, tail;
    splitPath(path, head, tail);
    for (auto& child : children) {
        if (child->name != head)
            continue;
        if (tail.empty())
            throw std::invalid_argument("node already exists");
        return child->add(tail, value);
    }
    if (tail.empty()) {
        children.push_back(std::make_shared<Node>(this, head, value));
        return *children.back();
    }
    children.push_back(std::make_shared<Node>(this, head, ""));
    return children.back()->add(tail, value);
}

bool Node::remove(const std::string&)
{
    return false;
}

} // namespace cfg
