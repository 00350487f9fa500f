// Handle life: references, close, the board record, and handles shared
// between threads.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fake_backend.h"

namespace {

using Log = std::vector<std::string>;

// Handles here come from fake::make, which cannot reach the fixture's opened list, so a test has
// to give up every reference itself.
class Handle : public fake::Test {
protected:
    void SetUp() override
    {
        fake::Test::SetUp();
        dev.properties[CAPKIT_PROPERTY_PRODUCT_NAME] = fake::text_value("Cam");
    }
};

TEST_F(Handle, LastReleaseClosesReleasesTheBoardAndDestroys)
{
    // make hands over one reference and the two retains bring it to three, so only the third
    // release below reaches zero.
    CapkitGrabber *g = fake::make(dev);
    fake::State &s = fake::state(g);
    EXPECT_EQ(capkit_retain(g), g);
    EXPECT_EQ(capkit_retain(g), g);
    CapkitBoard *board = capkit_get_board(g);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(capkit_get_board(g), board); // fetched once
    EXPECT_EQ(s.calls[fake::GET_BOARD], 1);
    capkit_release(g);
    capkit_release(g);
    // take_log also empties the log, so each later check sees just the entries added since the
    // previous one.
    EXPECT_EQ(fake::take_log(), Log{});
    EXPECT_EQ(s.calls[fake::DESTROY], 0);
    capkit_release(g);
    EXPECT_EQ(fake::take_log(), (Log{"close:cam", "board_release", "destroy:cam"}));
    EXPECT_EQ(fake::world().boards_released, 1);
}

TEST_F(Handle, CloseTwiceRunsTheBackendCloseOnce)
{
    CapkitGrabber *g = fake::make(dev);
    fake::State &s = fake::state(g);
    // The extra reference keeps the first close from also being the last release, which separates
    // the two effects: the first close logs only the backend close, the second only the destroy.
    capkit_retain(g);
    capkit_close(g);
    EXPECT_EQ(fake::take_log(), (Log{"close:cam"}));
    capkit_close(g); // only releases
    EXPECT_EQ(fake::take_log(), (Log{"destroy:cam"}));
    // Read after the handle is gone: the fake world keeps its states by shared pointer, so the
    // counters can outlive the handle.
    EXPECT_EQ(s.calls[fake::CLOSE], 1);
}

TEST_F(Handle, ClosedHandleStaysValidUntilItsLastRelease)
{
    CapkitGrabber *g = fake::make(dev);
    capkit_retain(g);
    capkit_retain(g);
    // Three references drop to two here. The serial and the product name must still be answered,
    // because closing ends the backend's work but not the handle's life.
    capkit_close(g);
    EXPECT_EQ(fake::take_log(), (Log{"close:cam"}));
    EXPECT_STREQ(capkit_get_serial(g), "SER1");
    CapkitProperty name = {CAPKIT_PROPERTY_PRODUCT_NAME, {}};
    EXPECT_TRUE(capkit_get_property(g, &name));
    EXPECT_STREQ(name.value.text, "Cam");
    capkit_release(g);
    EXPECT_EQ(fake::take_log(), Log{});
    capkit_release(g); // the close already ran: destroy only
    EXPECT_EQ(fake::take_log(), (Log{"destroy:cam"}));
}

TEST_F(Handle, NullHandlesAreIgnored)
{
    EXPECT_EQ(capkit_retain(nullptr), nullptr);
    capkit_release(nullptr);
    capkit_close(nullptr);
    EXPECT_EQ(capkit_get_board(nullptr), nullptr);
    EXPECT_EQ(fake::take_log(), Log{});
}

TEST_F(Handle, BareBackendWithoutCloseOrBoard)
{
    dev.bare = true;
    CapkitGrabber *g = fake::make(dev);
    // With no board slot in the table the getter returns null instead of calling through it.
    EXPECT_EQ(capkit_get_board(g), nullptr);
    capkit_close(g); // no close slot: skipped
    EXPECT_EQ(fake::take_log(), (Log{"destroy:cam"}));
}

// Many holders retain, read and release at once while one closes: the
// backend sees one close and one destroy, after the last holder.
TEST_F(Handle, SharedBetweenThreads)
{
    dev.properties[CAPKIT_PROPERTY_CAPABILITIES] = fake::u32_value(CAPKIT_CAP_MULTI_GRABBER);
    dev.properties[CAPKIT_PROPERTY_GRABBER_NAME] = fake::text_value("in2");
    CapkitGrabber *g = fake::make(dev);
    fake::State &s = fake::state(g);
    const int threads = 8;
    // One reference per thread on top of the creation's makes nine. Each thread gives back its
    // own, which leaves one for the main thread to drop after the join.
    for (int i = 0; i < threads; i++)
        capkit_retain(g);
    std::vector<std::thread> pool;
    std::atomic<int> wrong{0};
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&, i] {
            for (int n = 0; n < 500; n++) {
                capkit_retain(g);
                CapkitProperty p = {CAPKIT_PROPERTY_PRODUCT_NAME, {}};
                if (!capkit_get_property(g, &p) || strcmp(p.value.text, "Cam") != 0)
                    wrong++;
                const char *id = capkit_get_unique_id(g);
                // The id joins the serial and the grabber name with a dot, from the two properties
                // set above.
                if (!id || strcmp(id, "SER1.in2") != 0)
                    wrong++;
                if (capkit_get_id_hash(g) != capkit_string_hash("SER1.in2"))
                    wrong++;
                if (!capkit_get_board(g))
                    wrong++;
                capkit_release(g);
            }
            // capkit_close gives up this thread's reference as well, so it replaces the release.
            // The other threads may still be in their loops and must keep getting right answers
            // from the closed handle.
            if (i == 0)
                capkit_close(g);
            else
                capkit_release(g);
        });
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(s.calls[fake::CLOSE], 1);
    // Threads that race to the first fetch may each obtain a board, so only a lower bound holds
    // here.
    EXPECT_GE(fake::world().boards_made, 1);
    EXPECT_EQ(s.calls[fake::DESTROY], 0); // the creation's reference is still held
    capkit_release(g);
    EXPECT_EQ(s.calls[fake::DESTROY], 1);
    // Boards fetched by racing threads went back; the stored one with the handle.
    EXPECT_EQ(fake::world().boards_released, fake::world().boards_made);
}

TEST_F(Handle, ConcurrentClosesRunOneBackendClose)
{
    CapkitGrabber *g = fake::make(dev);
    fake::State &s = fake::state(g);
    // Set before any thread starts.
    s.close_delay_ms = 20; // keeps the first close running while the others arrive
    const int threads = 6;
    // Starts at 1 because the creation's reference serves one of the six closers. Each close drops
    // one, so the last to finish destroys the handle.
    for (int i = 1; i < threads; i++)
        capkit_retain(g);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([g] { capkit_close(g); });
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(s.calls[fake::CLOSE], 1);
    EXPECT_EQ(s.calls[fake::DESTROY], 1);
    EXPECT_EQ(fake::take_log(), (Log{"close:cam", "destroy:cam"}));
}

} // namespace
