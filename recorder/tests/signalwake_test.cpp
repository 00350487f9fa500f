#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>

#include <pthread.h>

#include "signalwake.h"

namespace {

SignalWake* handled = nullptr;

void onSignal(int)
{
    handled->notify();
}

} // namespace

// The supervision loop's sleep ends when a handler runs, not at its period's end.
TEST(SignalWake, AHandlerEndsTheWaitAtOnce)
{
    SignalWake wake;
    EXPECT_FALSE(wake.wait(1));
    handled = &wake;
    struct sigaction action, old;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);

    // Delivered while waiting (the poll is interrupted) and before waiting
    // (the byte is already there): both end a wait far longer than any test.
    const pthread_t waiter = pthread_self();
    std::thread sender([waiter] { pthread_kill(waiter, SIGUSR2); });
    EXPECT_TRUE(wake.wait(600000));
    sender.join();
    pthread_kill(pthread_self(), SIGUSR2);
    EXPECT_TRUE(wake.wait(600000));
    // Each notification is taken once.
    EXPECT_FALSE(wake.wait(1));
    sigaction(SIGUSR2, &old, nullptr);
}
