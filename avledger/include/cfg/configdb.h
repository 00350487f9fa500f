// Process-wide configuration tree, loaded from both configuration profiles.
#pragma once

#include <cfg/node.h>

namespace cfg {

class Configdb {
public:
    // Created and loaded on first use; a failed construction is retried
    // on the next call.
    static Configdb& config();

    Configdb();
    Configdb(const Configdb&) = delete;
    Configdb& operator=(const Configdb&) = delete;

    void load();
    // Drops every node below root (earlier references become invalid) and loads again.
    void reload();

    Node root;
};

} // namespace cfg
