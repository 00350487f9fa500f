// Node of the in-memory configuration tree: sections, then keys, by '/' path.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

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

private:
    // The first child of each name, so that finding and adding do not walk
    // every sibling. It is trusted only while the list still ends where it
    // did when indexed; a list changed directly is walked instead.
    std::unordered_map<std::string, Node*> index_;
    std::size_t indexedCount_ = 0;
    const Node* indexedLast_ = nullptr;

    bool indexCurrent() const;
    void reindex();
    Node* firstChild(const std::string& name);
    const Node* firstChild(const std::string& name) const;
};

} // namespace cfg
