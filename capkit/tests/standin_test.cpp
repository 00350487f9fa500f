// The library as shipped, for what needs no device and no network: the
// local backend is not built yet, so local locations are refused; a file
// location whose file does not exist opens nothing.
#include <gtest/gtest.h>

#include "capkit/capkit.h"

namespace {

TEST(StandIns, LocalLocationsAreRefused)
{
    capkit_init();
    for (const char *text : {"", "local:", "local:ABC", "id:0", "file:/nonexistent/recording"}) {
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
