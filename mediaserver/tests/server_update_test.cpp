// SystemUpdateID and the ContainerUpdateIDs text the server events from the
// directories' update states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UPnPServer.h"
#include "cd_test_support.h"

namespace {

std::string evented(upnp_server_t* server)
{
    // The extra 16 bytes let a text that overruns the limit show up in the length check instead of
    // being cut by this buffer.
    char text[UPNP_CONTAINER_UPDATE_IDS_SIZE + 16];
    upnp_server_get_container_update_ids(server, text, sizeof(text));
    return text;
}

class ServerUpdates : public ::testing::Test {
protected:
    // A directory whose state lists count changed containers (ids j * 10000
    // + 328, update ids j + 1) and one that never changed.
    mstest::FixedCd* directory(int count)
    {
        auto* cd = reinterpret_cast<mstest::FixedCd*>(
            server.add(mstest::fixed_cd(server.get(), mstest::container(200, "Archive"))));
        // The state points into entries, so the vector is filled before data() is taken; growing
        // it later could move the storage. One directory per test, as another call refills the
        // same vector.
        entries.clear();
        entries.push_back({200, 0});
        for (int j = 1; j <= count; j++)
            entries.push_back({j * 10000 + 328, unsigned(j + 1)});
        cd->state = {count, entries.data(), int(entries.size())};
        return cd;
    }

    mstest::TestServer server;
    std::vector<cd_container_update_t> entries;
};

TEST_F(ServerUpdates, ContainerUpdateIdsAreCutAtWholePairs)
{
    directory(200); // far more pairs than the text holds
    EXPECT_EQ(upnp_server_content_directory_updated(server.get()), 1) << "the first change is evented";
    EXPECT_EQ(upnp_server_get_system_update_id(server.get()), 200);

    std::string full;
    for (size_t i = 1; i < entries.size(); i++)
        full += std::to_string(entries[i].id) + "," + std::to_string(entries[i].update_id) + ",";
    std::string text = evented(server.get());
    ASSERT_FALSE(text.empty());
    EXPECT_LT(text.size(), size_t(UPNP_CONTAINER_UPDATE_IDS_SIZE));
    // In full a comma follows every pair, so adding one to the text makes a cut inside a number
    // fail.
    EXPECT_EQ(full.compare(0, text.size() + 1, text + ","), 0) << "a run of whole pairs: " << text;
    // The search starts past the comma that ends the text, finds the one inside the next pair and
    // then the one closing it. That position is the length with one more pair; the added 1 is for
    // the terminator.
    size_t next = full.find(',', full.find(',', text.size() + 1) + 1);
    EXPECT_GE(next + 1, size_t(UPNP_CONTAINER_UPDATE_IDS_SIZE)) << "no room was left for the next pair";
    EXPECT_EQ(text.find("200,0"), std::string::npos) << "unchanged containers are not listed";
}

TEST_F(ServerUpdates, ChangesWithinTheGapAreStoredButNotEvented)
{
    mstest::FixedCd* cd = directory(1);
    EXPECT_EQ(upnp_server_content_directory_updated(server.get()), 1);
    // For j = 1 the id is 10000 + 328 and the update id 2.
    EXPECT_EQ(evented(server.get()), "10328,2");
    EXPECT_EQ(upnp_server_content_directory_updated(server.get()), 0) << "nothing changed";

    cd->state.update_id = 2;
    // Changed in place, so the directory's state sees it through its pointer.
    entries[1].update_id = 3;
    EXPECT_EQ(upnp_server_content_directory_updated(server.get()), 0) << "within 2 s of the last event";
    EXPECT_EQ(upnp_server_get_system_update_id(server.get()), 2) << "the total is stored at once";
    EXPECT_EQ(evented(server.get()), "10328,2") << "the evented text waits for the next event";
}

} // namespace
