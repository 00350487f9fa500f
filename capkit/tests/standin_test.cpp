// The library as shipped: until their backends land, local and network
// locations are refused and no handle is a network grabber; a file that
// does not exist opens nothing.
#include <gtest/gtest.h>

#include "capkit/capkit.h"

namespace {

TEST(StandIns, EveryLocationIsRefused)
{
    capkit_init();
    for (const char *text : {"", "local:", "local:ABC", "net:10.0.0.1", "net://host:5557", "sn:ABC",
                             "id:0", "file:/nonexistent", "ABC123"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(capkit_open_location(text), nullptr);
    }
    EXPECT_EQ(capkit_open_location(nullptr), nullptr);
    capkit_deinit();
}

TEST(StandIns, NestedSetUp)
{
    capkit_init();
    capkit_init();
    capkit_deinit();
    capkit_deinit();
    capkit_deinit(); // one more than set up: harmless
    capkit_init();
    EXPECT_EQ(capkit_open_location("id:3"), nullptr);
    capkit_deinit();
}

} // namespace
