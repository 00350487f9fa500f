// Node of the in-memory configuration tree: sections, then keys, by '/' path.
#pragma once

#include <list>
#include <memory>
#include <string>

namespace cfg {

class Node {
public:
    // A detached node: its own parent.
    explicit Node(const std::string& name);
    // Not linked into parent's children; add() does that.
    Node(Node* parent, const std::string& name, const std::string& value);

    Node* findSubnode(const std::string& path);
    const Node* findSubnode(const std::string& path) const;

    // Missing paths give nullNode; nothing is created.
    const Node& operator[](const std::string& path) const;
    // Missing paths are created with empty values.
    Node& operator[](const std::string& path);

    // Throws std::invalid_argument("node already exists") when the path is taken.
    Node& add(const std::string& path, const std::string& value);
    bool remove(const std::string& path);

    std::string name;
    std::string value;
    Node* parent;
    std::list<std::shared_ptr<Node>> children;

    static const Node nullNode;
};

} // namespace cfg
