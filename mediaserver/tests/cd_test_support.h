// Helpers of the content directory tests: a server object with the titles
// and address the directories read, and a directory serving a fixed tree.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "UPnPContentDirectory.h"
#include "UPnPServer.h"

namespace mstest {

// Gives the tests a server filled with fixed titles and an address, a directory that serves a
// ready-made tree, and short builders for the nodes. A tree built with item and container goes to
// fixed_cd, whose callbacks serve it and later free it. Passing that directory to add registers it
// with the server, whose destructor then destroys it, and the tree with it.
class TestServer {
public:
    TestServer()
    {
        config_.titleLive = const_cast<char*>("Live");
        config_.titleArchive = const_cast<char*>("Archive");
        config_.titleArchiveToday = const_cast<char*>("Today");
        config_.titleArchiveWeek = const_cast<char*>("This week");
        config_.titleArchiveMonth = const_cast<char*>("This month");
        config_.titleArchiveOlder = const_cast<char*>("Older");
        strcpy(config_.actualIP, "192.0.2.7");
        conf_.server = &config_;
        upnp_server_init(&server_);
        server_.conf = &conf_;
    }
    ~TestServer()
    {
        for (int i = 0; i < server_.contentDirectoryCount; i++)
            content_directory_destroy(server_.contentDirectories[i]);
        pthread_mutex_destroy(&server_.mutex);
    }
    upnp_server_t* get() { return &server_; }
    // The server destroys what it is given.
    content_directory_t* add(content_directory_t* cd)
    {
        server_.contentDirectories[server_.contentDirectoryCount++] = cd;
        return cd;
    }

private:
    ServerConfig config_{};
    UPnPConf conf_{};
    upnp_server_t server_;
};

// A directory that owns a given tree and lists one container update entry.
struct FixedCd {
    // Must stay the first member: the callbacks get a pointer to it and cast that back to FixedCd.
    content_directory_t base;
    cd_item_t* root;
    // Points at entry in the same object, so a FixedCd must not be copied or moved.
    cd_update_state_t state;
    cd_container_update_t entry;
};

inline content_directory_t* fixed_cd(upnp_server_t* server, cd_item_t* root, int listed_id = -1,
                                     unsigned listed_count = 0)
{
    // The full size is asked for so that the fields after base have room.
    auto* cd = reinterpret_cast<FixedCd*>(content_directory_create(server, sizeof(FixedCd)));
    cd->root = root;
    cd->entry = {listed_id, listed_count};
    // With id 100 and count 5 this is {5, &entry, 1}; the default id of -1 lists no entry.
    cd->state = {int(listed_count), &cd->entry, listed_id >= 0 ? 1 : 0};
    cd->base.get_items = [](content_directory_t* b) { return reinterpret_cast<FixedCd*>(b)->root; };
    cd->base.get_update_state
        = [](content_directory_t* b) { return &reinterpret_cast<FixedCd*>(b)->state; };
    cd->base.destroy
        = [](content_directory_t* b) { cd_free_items(reinterpret_cast<FixedCd*>(b)->root); };
    return &cd->base;
}

inline cd_item_t* item(int id, const char* title, const char* url = "http://h/v.ts",
                       int64_t date = 0)
{
    cd_item_t* i = cd_create_item(id, title, url);
    i->date = date;
    return i;
}

// The children keep the order of the list and from then on belong to the container.
inline cd_item_t* container(int id, const char* title,
                            std::initializer_list<cd_item_t*> children = {})
{
    cd_item_t* c = cd_create_container(id, title);
    for (cd_item_t* child : children)
        cd_add_item(c, child);
    return c;
}

} // namespace mstest
